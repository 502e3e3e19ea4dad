// Polar figures: the dotted spiral of the spectrum and the two-curve rose of the waveform.
import { alpha, at, circle, count, num, smoothPath, TAU, type Point, type Terms } from './terms';

export function spiral(t: Terms): void {
  const { ctx, bands, mid, spin, halo } = t;
  const per = bands.length * 12;
  if (per === 0) return;
  const turns = num(t.preset.turns, 3.5);
  const arms = count(t.preset.arms, 1);
  alpha(ctx, 1);
  for (let arm = 0; arm < arms; arm++) {
    const start = spin * (arm % 2 === 1 ? -0.6 : 1) + (arm / arms) * TAU;
    for (let j = 0; j < per; j++) {
      const f = per > 1 ? j / (per - 1) : 0;
      const v = at(bands, f);
      const ang = start + f * TAU * turns;
      const rad = mid * 0.06 + f * mid * t.scale;
      const x = t.cx + Math.cos(ang) * rad;
      const y = t.cy + Math.sin(ang) * rad;
      const dot = Math.max(1, t.width(0.5) + v * mid * 0.02);
      const hue = f + 0.1 * arm;
      ctx.fillStyle = t.colour(hue, v, 0.09 * halo);
      ctx.beginPath();
      circle(ctx, x, y, 3.2 * dot);
      ctx.fill();
      ctx.fillStyle = t.colour(hue, v + 0.2);
      ctx.beginPath();
      circle(ctx, x, y, dot);
      ctx.fill();
    }
  }
}

const ROSE_CURVES = [
  { scale: 1, direction: 1, offset: 0, core: 1 },
  { scale: 0.55, direction: -1.4, offset: 40, core: 0.7 },
] as const;

const ROSE_POINTS = 721;

export function rose(t: Terms): void {
  const { ctx, wave, spin, halo } = t;
  const petals = num(t.preset.arms, 5);
  const base = t.mid * t.scale * 0.9;
  alpha(ctx, 1);
  for (const c of ROSE_CURVES) {
    const pts: Point[] = [];
    for (let k = 0; k < ROSE_POINTS; k++) {
      const f = k / (ROSE_POINTS - 1);
      const a = f * TAU;
      const r = base * c.scale * Math.abs(Math.cos(petals * a + spin * c.direction)) * (1 + at(wave, f) * 0.35);
      pts.push({ x: t.cx + Math.cos(a) * r, y: t.cy + Math.sin(a) * r });
    }
    ctx.beginPath();
    smoothPath(ctx, pts, true);
    ctx.strokeStyle = t.colour(c.offset, 0.3, 0.16 * halo);
    ctx.lineWidth = t.width(4);
    ctx.stroke();
    ctx.strokeStyle = t.colour(c.offset, 0.45);
    ctx.lineWidth = t.width(c.core);
    ctx.stroke();
  }
}
