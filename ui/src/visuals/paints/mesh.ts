// A landscape of the last spectra, the newest in front, each row hiding the older ones behind it.
import { alpha, smoothPath, type Point, type Terms } from './terms';

export const MESH_ROWS = 30;

/** Keeps the latest spectrum in front of at most MESH_ROWS − 1 older ones. */
export function remember(history: number[][], bands: readonly number[]): void {
  history.unshift([...bands]);
  if (history.length > MESH_ROWS) history.length = MESH_ROWS;
}

export function mesh(t: Terms): void {
  const { ctx, w, h, state } = t;
  const history = (state.history ??= []);
  remember(history, t.bands);
  const horizon = h * 0.38;
  const under = ctx.globalCompositeOperation;
  for (let a = history.length - 1; a >= 0; a--) {
    const row = history[a];
    const n = row.length;
    if (n < 2) continue;
    const o = a / MESH_ROWS;
    const near = 1 - o;
    const span = (0.35 + 0.65 * near) * w;
    const left = (w - span) / 2;
    const y = horizon + (h - horizon) * near * 0.86;
    const rise = h * 0.3 * (1 - 0.55 * o);
    const pts: Point[] = row.map((v, j) => ({ x: left + (j / (n - 1)) * span, y: y - v * rise }));

    // The fill must cover, not add light, to hide the rows behind.
    ctx.globalCompositeOperation = 'source-over';
    alpha(ctx, 1);
    ctx.beginPath();
    smoothPath(ctx, pts);
    ctx.lineTo(left + span, h);
    ctx.lineTo(left, h);
    ctx.closePath();
    ctx.fillStyle = 'rgba(3, 4, 10, 0.94)';
    ctx.fill();
    ctx.globalCompositeOperation = under;

    ctx.beginPath();
    smoothPath(ctx, pts);
    const dl = 0.5 * near - 0.2;
    ctx.strokeStyle = t.colour(a, dl, 0.2 * near + 0.05);
    ctx.lineWidth = t.width(2.4 * (1 - 0.7 * o));
    ctx.stroke();
    ctx.strokeStyle = t.colour(a, dl, 0.3 + 0.7 * near);
    ctx.lineWidth = t.width(0.6 * (1 - 0.7 * o));
    ctx.stroke();
  }
}
