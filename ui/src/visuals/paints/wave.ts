// Figures of the waveform: the layered scope trace and the lissajous loops.
import { alpha, count, hsla, smoothPath, TAU, waveStep, type Point, type Terms } from './terms';

function trace(t: Terms, factor: number, sign: number): Point[] {
  const { wave, w, h } = t;
  const n = wave.length;
  const step = waveStep(n);
  const pts: Point[] = [];
  const amp = h * t.scale * factor * sign;
  for (let i = 0; i < n; i += step) pts.push({ x: (i / (n - 1)) * w, y: h / 2 + wave[i] * amp });
  if ((n - 1) % step !== 0) pts.push({ x: w, y: h / 2 + wave[n - 1] * amp });
  return pts;
}

export function scope(t: Terms): void {
  const { ctx, wave, w, halo } = t;
  if (wave.length < 2) return;
  const layers = count(t.preset.layers, 3);
  const front = ctx.createLinearGradient(0, 0, w, 0);
  for (let e = 0; e <= 4; e++) front.addColorStop(e / 4, t.colour(3 * e, 0.45));
  for (let l = layers - 1; l >= 0; l--) {
    const factor = 1 + 0.35 * l;
    if (l === 0) {
      ctx.strokeStyle = front;
      alpha(ctx, 0.95);
    } else {
      ctx.strokeStyle = t.colour(8 * l, -0.1, 0.6);
      alpha(ctx, 0.22 * halo);
    }
    ctx.lineWidth = t.width(0.6 + 1.1 * l);
    ctx.beginPath();
    smoothPath(ctx, trace(t, factor, 1));
    ctx.stroke();
  }
  ctx.strokeStyle = front;
  alpha(ctx, 0.16 * halo);
  ctx.lineWidth = t.width(0.5);
  ctx.beginPath();
  smoothPath(ctx, trace(t, 1, -1));
  ctx.stroke();
}

export function lissajous(t: Terms): void {
  const { ctx, wave, cx, cy, spin } = t;
  if (wave.length < 4) return;
  const half = Math.floor(wave.length / 2);
  const step = waveStep(wave.length);
  const R = t.mid * t.scale * 0.85;
  const spread = t.spread === 0 ? 30 : t.spread;
  alpha(ctx, 1);
  for (let a = 0; a < 3; a++) {
    const pts: Point[] = [];
    const r = R * (1 - 0.05 * a);
    for (let i = 0; i < half; i += step) {
      const ang = spin * (1 + 0.12 * a) + (i / half) * TAU;
      const rad = r * (1 + wave[i] * 0.7);
      pts.push({ x: cx + Math.cos(ang) * rad, y: cy + Math.sin(ang) * rad * (1 + wave[i + half] * 0.5) });
    }
    ctx.strokeStyle = hsla(t.hue + a * spread, t.sat, 55 + 4 * a, 0.9 - 0.15 * a);
    ctx.lineWidth = t.width(1 - 0.2 * a);
    ctx.beginPath();
    smoothPath(ctx, pts, true);
    ctx.stroke();
  }
}
