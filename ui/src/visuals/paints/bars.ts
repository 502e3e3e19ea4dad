// Spectrum bars over a reflection, with falling peak caps.
import { alpha, rounded, topRounded, type Terms } from './terms';

/** Heights rise at once and fall by 0.3 of the gap; peaks follow them up and sink 0.009 a sample. */
export function settleBars(heights: number[], peaks: number[], bands: readonly number[]): void {
  heights.length = bands.length;
  peaks.length = bands.length;
  for (let i = 0; i < bands.length; i++) {
    const v = bands[i];
    const h = heights[i] ?? 0;
    const next = v > h ? v : h + (v - h) * 0.3;
    heights[i] = next;
    const p = peaks[i] ?? 0;
    peaks[i] = next > p ? next : Math.max(next, p - 0.009);
  }
}

export function bars(t: Terms): void {
  const { ctx, bands, w, h, mid, state } = t;
  const heights = (state.bars ??= []);
  const peaks = (state.peaks ??= []);
  settleBars(heights, peaks, bands);

  const base = h * 0.64;
  const n = bands.length;
  const line = ctx.createLinearGradient(0, base, w, base);
  line.addColorStop(0, t.colour(0, 0, 0));
  line.addColorStop(0.5, t.colour(10, 0.3, 0.45));
  line.addColorStop(1, t.colour(0, 0, 0));
  ctx.strokeStyle = line;
  ctx.lineWidth = Math.max(1, h * 0.002);
  ctx.beginPath();
  ctx.moveTo(0, base);
  ctx.lineTo(w, base);
  ctx.stroke();
  if (n === 0) return;

  const slot = w / n;
  const gap = Math.max(2, slot / 6);
  const bw = slot - gap;
  if (bw <= 0) return;
  const radius = Math.min(bw / 2, mid * 0.025);
  const full = 0.9 * base;
  const cap = Math.max(3, h * 0.008);
  alpha(ctx, 1);
  for (let i = 0; i < n; i++) {
    const x = i * slot + gap / 2;
    const bh = Math.max(0.7 * radius, heights[i] * full);
    const top = base - bh;

    const body = ctx.createLinearGradient(0, top, 0, base);
    body.addColorStop(0, t.colour(i, 0.7, 0.95));
    body.addColorStop(1, t.colour(i + 12, -0.35, 0.8));
    ctx.fillStyle = body;
    ctx.beginPath();
    topRounded(ctx, x, top, bw, bh, radius);
    ctx.fill();

    const from = base + 2;
    const depth = bh * 0.55;
    const mirror = ctx.createLinearGradient(0, from, 0, from + depth);
    mirror.addColorStop(0, t.colour(i, 0.2, 0.32));
    mirror.addColorStop(1, t.colour(i, 0, 0));
    ctx.fillStyle = mirror;
    ctx.fillRect(x, from, bw, depth);

    const peakLine = base - peaks[i] * full;
    ctx.fillStyle = t.colour(i + 40, 0.9, 0.95);
    ctx.beginPath();
    rounded(ctx, x, peakLine - 1.6 * cap, bw, cap, cap / 2);
    ctx.fill();
  }
}
