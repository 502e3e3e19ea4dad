// Three families of bending parallel lines over two drifting sets of rings.
import { alpha, circle, count, type Terms } from './terms';

export function moire(t: Terms): void {
  const { ctx, cx, cy, mid, level, spin, frame } = t;
  const layers = count(t.preset.layers, 26);
  const spacing = mid / layers;
  const bend = 0.06 + level * 0.25;
  const reach = Math.hypot(t.w, t.h);
  const turn = spin * 0.6 + bend;
  const families = [
    { angle: turn, colour: t.colour(0, 0.1), opacity: 0.42 },
    { angle: -turn, colour: t.colour(30, 0.1), opacity: 0.42 },
    { angle: Math.PI / 3 + spin * 0.2, colour: t.colour(60, 0.1), opacity: 0.16 },
  ];
  ctx.lineWidth = t.width(0.6);
  for (const fam of families) {
    const cos = Math.cos(fam.angle);
    const sin = Math.sin(fam.angle);
    ctx.strokeStyle = fam.colour;
    alpha(ctx, fam.opacity);
    ctx.beginPath();
    for (let e = -layers; e <= layers; e++) {
      const off = e * spacing + Math.sin(frame * 0.02 + 0.3 * e) * spacing * 0.35;
      // Along the family's direction (cos, sin), shifted across it by off.
      const ox = cx - sin * off;
      const oy = cy + cos * off;
      ctx.moveTo(ox - cos * reach, oy - sin * reach);
      ctx.lineTo(ox + cos * reach, oy + sin * reach);
    }
    ctx.stroke();
  }

  const apart = mid * (0.04 + level * 0.08);
  const a = spin * 1.3;
  const sets = [
    { x: cx + Math.cos(a) * apart, y: cy + Math.sin(a) * apart, colour: t.colour(15, 0.2) },
    { x: cx - Math.cos(a) * apart, y: cy - Math.sin(a) * apart, colour: t.colour(45, 0.2) },
  ];
  ctx.lineWidth = t.width(0.5);
  alpha(ctx, 0.2);
  for (const set of sets) {
    ctx.strokeStyle = set.colour;
    ctx.beginPath();
    for (let e = 1; e <= layers; e++) circle(ctx, set.x, set.y, e * spacing * 0.9);
    ctx.stroke();
  }
}
