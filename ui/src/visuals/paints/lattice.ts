// A triangular lattice whose nodes swell and push outwards in rings spreading from the centre.
import { alpha, circle, count, type Terms } from './terms';

interface Node {
  x: number;
  y: number;
  d: number;
  u: number;
}

export function lattice(t: Terms): void {
  const { ctx, w, h, cx, cy, mid, level, spin, frame, halo } = t;
  const cols = count(t.preset.layers, 14);
  const s = w / cols;
  const rows = Math.ceil(h / s) + 1;
  const push = s * 0.16 * (0.4 + level * 2);
  const grid: Node[][] = [];
  for (let r = 0; r < rows; r++) {
    const line: Node[] = [];
    const shift = r % 2 === 1 ? s / 2 : 0;
    for (let c = 0; c <= cols; c++) {
      const bx = c * s + shift;
      const by = r * s;
      const dx = bx - cx;
      const dy = by - cy;
      const dist = Math.hypot(dx, dy);
      const d = dist / mid;
      const u = Math.sin(8 * d - frame * 0.12 + spin * 2);
      const k = dist > 0 ? (u * push) / dist : 0;
      line.push({ x: bx + dx * k, y: by + dy * k, d, u });
    }
    grid.push(line);
  }

  // Each node links to its right neighbour and the two below it (the lower
  // row is shifted by half a column one way or the other).
  ctx.lineWidth = Math.max(1, t.width(0.4));
  alpha(ctx, 1);
  const link = (a: Node, b: Node | undefined) => {
    if (!b) return;
    const strength = Math.max(0, (a.u + b.u) / 2);
    if (strength < 0.15) return;
    ctx.strokeStyle = t.colour(60 * a.d, 0.4 * strength, 0.4 * strength * halo);
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    ctx.stroke();
  };
  for (let r = 0; r < rows; r++) {
    const below = grid[r + 1];
    for (let c = 0; c <= cols; c++) {
      const a = grid[r][c];
      link(a, grid[r][c + 1]);
      if (below) {
        link(a, below[c]);
        link(a, below[r % 2 === 0 ? c - 1 : c + 1]);
      }
    }
  }

  const grow = s * 0.3 * (0.4 + level * 2.2);
  for (const line of grid) {
    for (const n of line) {
      const radius = Math.max(0.5, (0.5 + 0.5 * n.u) * grow);
      ctx.fillStyle = t.colour(60 * n.d, 0.4 * n.u, 0.16 * halo);
      ctx.beginPath();
      circle(ctx, n.x, n.y, 2.2 * radius);
      ctx.fill();
      ctx.fillStyle = t.colour(60 * n.d, 0.4 * n.u);
      ctx.beginPath();
      circle(ctx, n.x, n.y, radius);
      ctx.fill();
    }
  }
}
