// Soft glowing blobs orbiting the centre, each swelling with its slice of the
// spectrum and linked to the next.
import { alpha, circle, hsla, num, wrapHue, type Terms } from './terms';

const BLOBS = 11;

export function blobs(t: Terms): void {
  const { ctx, bands, w, h, mid, spin, halo } = t;
  const n = bands.length;
  const slice = Math.max(1, Math.floor(n / BLOBS));
  const swell = num(t.preset.react?.swell, 0);
  const spread = num(t.preset.hue?.spread, 40);
  const all = [];
  for (let e = 0; e < BLOBS; e++) {
    let sum = 0;
    let k = 0;
    for (let i = e * slice; i < Math.min(n, (e + 1) * slice); i++, k++) sum += bands[i];
    const avg = k > 0 ? sum / k : 0;
    all.push({
      x: w / 2 + Math.cos(spin * (1 + 0.3 * e) + e) * 0.32 * w,
      y: h / 2 + Math.sin(spin * (1.2 + 0.2 * e) + 2 * e) * 0.32 * h,
      r: mid * (0.05 + avg * 0.26 * (1 + swell)),
      hue: wrapHue(t.hue + e * spread),
      avg,
    });
  }
  alpha(ctx, 1);
  for (const b of all) {
    const g = ctx.createRadialGradient(b.x, b.y, 0, b.x, b.y, b.r);
    g.addColorStop(0, hsla(b.hue, 100, 72, 0.85));
    g.addColorStop(0.5, hsla(b.hue, 100, 50, 0.35));
    g.addColorStop(1, hsla(b.hue, 100, 40, 0));
    ctx.fillStyle = g;
    ctx.beginPath();
    circle(ctx, b.x, b.y, b.r);
    ctx.fill();
  }
  for (let e = 0; e < BLOBS; e++) {
    const a = all[e];
    const b = all[(e + 1) % BLOBS];
    const strength = Math.min(1, a.avg + b.avg);
    ctx.strokeStyle = hsla(a.hue, 100, 65, (0.1 + 0.3 * strength) * halo);
    ctx.lineWidth = Math.max(1, mid * 0.012 * strength);
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    ctx.stroke();
  }
}
