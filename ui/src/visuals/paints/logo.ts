// The program's logo cut into slices that sway and stretch with their bands,
// tinted by the running hue. It covers what lies below (normal compositing).
import { alpha, at, count, num, type Terms } from './terms';

type Surface = HTMLCanvasElement | OffscreenCanvas;
type Surface2D = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

function ready(img: HTMLImageElement | null): img is HTMLImageElement {
  return !!img && img.complete !== false && img.naturalWidth > 0 && img.naturalHeight > 0;
}

/** A scratch surface at least w × h, kept in the paint state between frames. */
function scratch(t: Terms, w: number, h: number): { surface: Surface; ctx: Surface2D } | null {
  let s = t.state.scratch;
  if (!s || s.width < w || s.height < h) {
    s = t.state.surface(Math.max(w, s?.width ?? 0), Math.max(h, s?.height ?? 0));
    t.state.scratch = s;
  }
  const ctx = s?.getContext('2d') as Surface2D | null | undefined;
  return s && ctx ? { surface: s, ctx } : null;
}

export function logo(t: Terms): void {
  const img = t.logo;
  if (!ready(img)) return;
  const { ctx, bands, cx, cy, mid, level, punch, spin, frame } = t;
  const iw = img.naturalWidth;
  const ih = img.naturalHeight;
  const beat = 1 + level * num(t.preset.react?.swell, 1) * 0.25 + punch * 0.12;
  const dw = mid * t.scale * 1.5 * beat;
  const dh = (dw * ih) / iw;
  if (!(dw > 0) || !(dh > 0)) return;
  const layers = count(t.preset.layers, 40);
  const top = cy - dh / 2;
  const sway = mid * (0.01 + level * 0.09 + punch * 0.12);
  const sliceH = dh / layers;

  const slices = [];
  let left = Infinity;
  let right = -Infinity;
  for (let k = 0; k < layers; k++) {
    const f = layers > 1 ? k / (layers - 1) : 0;
    const v = at(bands, f);
    const shift = Math.sin(7 * f + frame * 0.09 + spin * 2) * sway * (0.4 + v * 2.2);
    const sw = dw * (1 + v * 0.35);
    const x = cx - sw / 2 + shift;
    left = Math.min(left, x);
    right = Math.max(right, x + sw);
    slices.push({ sy: (k * ih) / layers, x, y: top + k * sliceH, w: sw });
  }

  ctx.globalCompositeOperation = 'source-over';
  alpha(ctx, 1);
  const bx = Math.floor(left);
  const by = Math.floor(top);
  const bw = Math.ceil(right) - bx + 1;
  const bh = Math.ceil(top + dh) - by + 2;
  const s = scratch(t, bw, bh);
  if (!s) {
    for (const c of slices) ctx.drawImage(img, 0, c.sy, iw, ih / layers, c.x, c.y, c.w, sliceH + 1);
    return;
  }

  // Sliced apart first, so that the tint lands on the logo alone.
  const sc = s.ctx;
  sc.setTransform(1, 0, 0, 1, 0, 0);
  sc.globalCompositeOperation = 'source-over';
  sc.globalAlpha = 1;
  sc.clearRect(0, 0, bw, bh);
  for (const c of slices) sc.drawImage(img, 0, c.sy, iw, ih / layers, c.x - bx, c.y - by, c.w, sliceH + 1);
  sc.globalCompositeOperation = 'source-atop';
  sc.globalAlpha = Math.min(1, Math.max(0, 0.1 + level * 0.18 + punch * 0.12));
  sc.fillStyle = t.colour(0, level * 0.4);
  sc.fillRect(0, 0, bw, bh);
  sc.globalCompositeOperation = 'source-over';
  sc.globalAlpha = 1;
  ctx.drawImage(s.surface, 0, 0, bw, bh, bx, by, bw, bh);
}
