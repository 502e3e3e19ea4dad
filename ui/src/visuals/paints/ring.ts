// A circle with sets of spokes, one spoke per band (also what an unknown paint draws).
import { alpha, circle, count, TAU, type Terms } from './terms';

export function ring(t: Terms): void {
  const { ctx, bands, mid, level, spin, halo } = t;
  const s = mid * (0.12 + level * 0.05);
  ctx.beginPath();
  circle(ctx, t.cx, t.cy, 0.94 * s);
  ctx.strokeStyle = t.colour(0, 0.2, (0.35 + level * 0.4) * halo);
  ctx.lineWidth = t.width(0.6);
  ctx.stroke();

  const n = bands.length;
  if (n === 0) return;
  const arms = count(t.preset.arms, 2);
  const reach = mid * t.scale;
  alpha(ctx, 1);
  for (let l = 0; l < arms; l++) {
    const start = spin * (l % 2 === 0 ? 1 : -1) + (l / arms) * TAU;
    for (let d = 0; d < n; d++) {
      const v = bands[d];
      const a = start + (d * TAU) / (n * arms) - Math.PI / 2;
      const cos = Math.cos(a);
      const sin = Math.sin(a);
      const x0 = t.cx + cos * s;
      const y0 = t.cy + sin * s;
      const x1 = t.cx + cos * (s + v * reach);
      const y1 = t.cy + sin * (s + v * reach);
      const g = ctx.createLinearGradient(x0, y0, x1, y1);
      g.addColorStop(0, t.colour(d, -0.2, 0.55));
      g.addColorStop(1, t.colour(d, v * 0.45, 0.9));
      ctx.strokeStyle = g;
      ctx.lineWidth = t.width(1.5);
      ctx.beginPath();
      ctx.moveTo(x0, y0);
      ctx.lineTo(x1, y1);
      ctx.stroke();
      if (v > 0.08) {
        ctx.fillStyle = t.colour(d, 0.3, 0.8 * halo);
        ctx.beginPath();
        circle(ctx, x1, y1, t.width(1.2 + v));
        ctx.fill();
      }
    }
  }
}
