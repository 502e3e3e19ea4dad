// A turning, tilting sphere of dots whose radius breathes with the spectrum.
import { alpha, at, circle, type Terms } from './terms';

const POINTS = 900;
const GOLDEN = Math.PI * (3 - Math.sqrt(5));

export function sphere(t: Terms): void {
  const { ctx, bands, mid, level, spin, halo } = t;
  const tilt = Math.sin(spin * 0.7) * 0.5 + 0.3;
  const ct = Math.cos(tilt);
  const st = Math.sin(tilt);
  const base = mid * (0.24 + level * 0.05);
  alpha(ctx, 1);
  for (let i = 0; i < POINTS; i++) {
    const f = i / POINTS;
    const y0 = 1 - 2 * ((i + 0.5) / POINTS);
    const ring = Math.sqrt(Math.max(0, 1 - y0 * y0));
    const lon = i * GOLDEN + spin * 2;
    const x = Math.cos(lon) * ring;
    const z0 = Math.sin(lon) * ring;
    const y = y0 * ct - z0 * st;
    const depth = y0 * st + z0 * ct;
    const v = at(bands, f);
    const r = base * (1 + v * 0.9);
    const persp = 1.8 / (2.2 + depth);
    const sx = t.cx + x * r * persp * 1.6;
    const sy = t.cy + y * r * persp * 1.6;
    const size = Math.max(1, mid * 0.004 * persp * (1 + v * 2.2));
    const dl = v + 0.2 * persp;
    ctx.fillStyle = t.colour(i, dl, 0.12 * halo);
    ctx.beginPath();
    circle(ctx, sx, sy, 3 * size);
    ctx.fill();
    ctx.fillStyle = t.colour(i, dl);
    ctx.beginPath();
    circle(ctx, sx, sy, size);
    ctx.fill();
  }
}
