// A Clifford attractor whose coefficients drift with time and the music,
// continued from the point the last sample ended on.
import { alpha, num, type Terms } from './terms';

const BATCHES = 8;
const STEPS = 320;

export function attractor(t: Terms): void {
  const { ctx, state, mid, level, punch, spin } = t;
  const tau = t.frame * 0.004;
  const a = -1.4 + 0.22 * Math.sin(0.9 * tau) + 0.12 * level;
  const b = 1.6 + 0.2 * Math.cos(0.7 * tau);
  const c = 1 + 0.15 * Math.sin(1.3 * tau);
  const d = 0.7 + 0.15 * Math.cos(1.1 * tau) + 0.05 * punch;
  const rot = spin * 0.3;
  const cos = Math.cos(rot);
  const sin = Math.sin(rot);
  const k = mid * 0.21 * (1 + level * num(t.preset.react?.swell, 0.6) * 0.25);
  const dot = Math.max(1, mid * 0.0022);
  let { x, y } = state.point;
  if (!Number.isFinite(x) || !Number.isFinite(y)) (x = 0.1), (y = 0);
  alpha(ctx, 0.4);
  for (let batch = 0; batch < BATCHES; batch++) {
    ctx.fillStyle = t.colour(batch, 0.1);
    ctx.beginPath();
    for (let i = 0; i < STEPS; i++) {
      const nx = Math.sin(a * y) + c * Math.cos(a * x);
      y = Math.sin(b * x) + d * Math.cos(b * y);
      x = nx;
      const px = t.cx + (x * cos - y * sin) * k;
      const py = t.cy + (x * sin + y * cos) * k;
      ctx.rect(px - dot / 2, py - dot / 2, dot, dot);
    }
    ctx.fill();
  }
  state.point = { x, y };
}
