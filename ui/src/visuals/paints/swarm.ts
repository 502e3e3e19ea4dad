// Many small movers kept from sample to sample: a star field flying at the
// viewer and particles drifting along a turning field.
import { alpha, at, circle, type Terms } from './terms';

export interface Star {
  x: number;
  y: number;
  z: number;
}

export function starCount(w: number, h: number): number {
  return Math.round(Math.min(1100, (w * h) / 1900));
}

function newStar(random: () => number, w: number, h: number): Star {
  return { x: (random() * 2 - 1) * w, y: (random() * 2 - 1) * h, z: 1 + random() * 1.2 * w };
}

/** The field of this canvas size, made when missing; a star at depth 1 or less gives way to a new one. */
export function flyStars(t: Terms): { star: Star; from: Star | null }[] {
  const { w, h, state } = t;
  const field = (state.stars ??= Array.from({ length: starCount(w, h) }, () => newStar(state.random, w, h)));
  const approach = 6 + t.level * 60 + t.punch * 90;
  const out: { star: Star; from: Star | null }[] = [];
  for (let i = 0; i < field.length; i++) {
    const old = field[i];
    const moved = { x: old.x, y: old.y, z: old.z - approach };
    if (moved.z <= 1) {
      field[i] = newStar(state.random, w, h);
      out.push({ star: field[i], from: null });
    } else {
      field[i] = moved;
      out.push({ star: moved, from: old });
    }
  }
  return out;
}

export function stars(t: Terms): void {
  const { ctx, w, cx, cy, mid } = t;
  const far = 1.2 * w;
  for (const { star, from } of flyStars(t)) {
    // A star just brought in has no old place to streak from.
    if (!from) continue;
    const c = 1 - star.z / far;
    const hue = star.x % 60;
    const x0 = cx + (from.x * w) / from.z;
    const y0 = cy + (from.y * w) / from.z;
    const x1 = cx + (star.x * w) / star.z;
    const y1 = cy + (star.y * w) / star.z;
    ctx.strokeStyle = t.colour(hue, 0.6 * c);
    alpha(ctx, 0.25 + 0.75 * c);
    ctx.lineWidth = Math.max(1, c * mid * 0.006);
    ctx.beginPath();
    ctx.moveTo(x0, y0);
    ctx.lineTo(x1, y1);
    ctx.stroke();
    if (c > 0.45) {
      ctx.fillStyle = t.colour(hue, 0.9);
      ctx.beginPath();
      circle(ctx, x1, y1, Math.max(1, c * mid * 0.005));
      ctx.fill();
    }
  }
}

export interface Particle {
  x: number;
  y: number;
  age: number;
}

export function particleCount(w: number, h: number): number {
  return Math.round(Math.min(900, (w * h) / 3000));
}

export function flow(t: Terms): void {
  const { ctx, w, h, mid, level, punch, bands, state } = t;
  const random = state.random;
  const field = (state.flow ??= Array.from({ length: particleCount(w, h) }, () => ({
    x: random() * w,
    y: random() * h,
    age: Math.floor(random() * 120),
  })));
  const tau = t.frame * 0.006;
  const gain = Math.PI * 0.66 * (1 + level * 1.6);
  const step = mid * (0.003 + level * 0.012 + punch * 0.015);
  ctx.lineWidth = t.width(0.7);
  for (let i = 0; i < field.length; i++) {
    const p = field[i];
    const fx = p.x / mid;
    const fy = p.y / mid;
    const angle =
      (Math.sin(3.1 * fx + 1.3 * tau) + Math.cos(3.7 * fy - tau) + Math.sin(2.3 * (fx + fy) + 0.7 * tau)) * gain;
    const nx = p.x + Math.cos(angle) * step;
    const ny = p.y + Math.sin(angle) * step;
    const v = at(bands, p.x / w);
    ctx.strokeStyle = t.colour(angle, 0.1 + v * 0.5);
    alpha(ctx, 0.3 + Math.min(1, v) * 0.7);
    ctx.beginPath();
    ctx.moveTo(p.x, p.y);
    ctx.lineTo(nx, ny);
    ctx.stroke();
    const age = p.age + 1;
    field[i] =
      age > 150 || nx < 0 || ny < 0 || nx > w || ny > h ? { x: random() * w, y: random() * h, age: 0 } : { x: nx, y: ny, age };
  }
}
