// Receding tunnels: the wandering rings of the wormhole and the twisted polygons of the polytunnel.
import { alpha, at, circle, count, num, TAU, type Terms } from './terms';

export function wormhole(t: Terms): void {
  const { ctx, mid, level, spin, frame, halo } = t;
  const layers = count(t.preset.layers, 24);
  const phase = (frame * (0.012 + level * 0.05)) % 1;
  let lx = t.cx;
  let ly = t.cy;
  alpha(ctx, 1);
  for (let u = 0; u < layers; u++) {
    const depth = u + phase;
    const fall = Math.exp(-0.17 * depth);
    const r = mid * 0.62 * fall;
    if (r < 1) continue;
    const off = mid * 0.08 * (1 - fall);
    lx = t.cx + Math.cos(spin * 1.4 + 0.35 * depth) * off;
    ly = t.cy + Math.sin(spin * 1.1 + 0.35 * depth) * off;
    ctx.beginPath();
    circle(ctx, lx, ly, r);
    ctx.strokeStyle = t.colour(u, 0.3 - 0.02 * depth, 0.14 * halo);
    ctx.lineWidth = t.width(3.2);
    ctx.stroke();
    ctx.strokeStyle = t.colour(u, 0.3 - 0.02 * depth);
    ctx.lineWidth = t.width(0.9);
    ctx.stroke();
  }
  const glow = mid * (0.08 + level * 0.1);
  const g = ctx.createRadialGradient(lx, ly, 0, lx, ly, glow);
  g.addColorStop(0, t.colour(0, 0.9, 0.9 * halo));
  g.addColorStop(1, t.colour(0, 0.3, 0));
  ctx.fillStyle = g;
  ctx.beginPath();
  circle(ctx, lx, ly, glow);
  ctx.fill();
}

export function polytunnel(t: Terms): void {
  const { ctx, bands, mid, level, punch, spin, frame } = t;
  const sides = count(t.preset.arms, 4, 3);
  const rings = count(t.preset.layers, 22) + 4;
  const twist = num(t.preset.turns, 0.12);
  const phase = (frame * (0.01 + level * 0.04)) % 1;
  alpha(ctx, 1);
  for (let d = 0; d < rings; d++) {
    const depth = d - 4 + phase;
    const r0 = mid * 0.7 * Math.exp(-0.16 * depth);
    if (r0 < 2) continue;
    const v = at(bands, d / rings);
    const r = r0 * (1 + v * 0.18 + punch * 0.06);
    const rot = spin * 0.8 + depth * twist * (1 + level * 2);
    ctx.beginPath();
    for (let k = 0; k < sides; k++) {
      const a = rot + (k / sides) * TAU;
      const x = t.cx + Math.cos(a) * r;
      const y = t.cy + Math.sin(a) * r;
      if (k === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.closePath();
    ctx.strokeStyle = t.colour(d, 0.2 + 0.5 * v - 0.01 * depth);
    ctx.lineWidth = t.width(1.1 * (0.4 + Math.exp(-0.1 * Math.max(0, depth))));
    ctx.stroke();
  }
}
