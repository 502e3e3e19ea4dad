// Drawing the visualiser panel on a canvas. A frame is drawn only when what it
// shows changed, and nothing outside the panel is touched, so a playing track
// costs the page a few small fills per poll instead of a re-rendered SVG tree.
import { BARS, scopeLine, SEGMENTS, waterfallRows } from './logic';

/** One bar's segment ranges: lit 1..h, echo h+1..e, trail e+1..r, and the peak mark. */
export interface BarMarks {
  h: number;
  e: number;
  r: number;
  peak: number;
}

export interface Palette {
  off: string;
  low: string;
  mid: string;
  high: string;
  dim: string;
  muted: string;
  vivid: string;
  rgb: string;
}

const VARS: Record<keyof Palette, string> = {
  off: '--meter-off',
  low: '--accent-strong',
  mid: '--accent',
  high: '--accent-bright',
  dim: '--accent-dim',
  muted: '--accent-muted',
  vivid: '--accent-vivid',
  rgb: '--accent-rgb',
};

/** The skin's colours as the element sees them. */
export function readPalette(style: Pick<CSSStyleDeclaration, 'getPropertyValue'>): Palette {
  const out = {} as Palette;
  for (const key of Object.keys(VARS) as (keyof Palette)[]) out[key] = style.getPropertyValue(VARS[key]).trim();
  return out;
}

// The bars' grid in its own units: 8 x 6 segments 10 x 8 apart.
export const BARS_W = BARS * 10 - 2;
export const BARS_H = SEGMENTS * 8 - 2;

/** Whether two frames of bars look the same. */
export function sameMarks(a: readonly BarMarks[], b: readonly BarMarks[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x.h !== y.h || x.e !== y.e || x.r !== y.r || x.peak !== y.peak) return false;
  }
  return true;
}

export type Ctx = Pick<
  CanvasRenderingContext2D,
  | 'clearRect'
  | 'fillRect'
  | 'beginPath'
  | 'moveTo'
  | 'lineTo'
  | 'closePath'
  | 'stroke'
  | 'fill'
  | 'setLineDash'
  | 'createLinearGradient'
  | 'fillStyle'
  | 'strokeStyle'
  | 'lineWidth'
  | 'globalAlpha'
  | 'lineJoin'
  | 'lineCap'
>;

export function drawBars(ctx: Ctx, width: number, height: number, marks: readonly BarMarks[], p: Palette): void {
  const sx = width / BARS_W;
  const sy = height / BARS_H;
  ctx.clearRect(0, 0, width, height);
  const lit = ctx.createLinearGradient(0, height, 0, 0);
  lit.addColorStop(0, p.low);
  lit.addColorStop(0.6, p.mid);
  lit.addColorStop(1, p.high);
  const cell = (i: number, s: number) => ctx.fillRect(i * 10 * sx, (SEGMENTS - s) * 8 * sy, 8 * sx, 6 * sy);
  for (let i = 0; i < BARS; i++) {
    const m = marks[i] ?? { h: 0, e: 0, r: 0, peak: 0 };
    for (let s = 1; s <= SEGMENTS; s++) {
      if (s <= m.h) {
        ctx.globalAlpha = 1;
        ctx.fillStyle = lit;
      } else if (s <= m.e) {
        ctx.globalAlpha = 0.85;
        ctx.fillStyle = p.dim;
      } else if (s <= m.r) {
        ctx.globalAlpha = 0.7;
        ctx.fillStyle = p.muted;
      } else {
        ctx.globalAlpha = 1;
        ctx.fillStyle = p.off;
      }
      cell(i, s);
    }
    if (m.peak > 0) {
      ctx.globalAlpha = 1;
      ctx.fillStyle = p.high;
      cell(i, Math.min(SEGMENTS, m.peak));
    }
  }
  ctx.globalAlpha = 1;
}

/** Points of the 100 x 100 box scaled onto the canvas. */
export function onCanvas(box: readonly number[], width: number, height: number): Float32Array {
  const out = new Float32Array(box.length);
  for (let k = 0; k < box.length; k += 2) {
    out[k] = (box[k] / 100) * width;
    out[k + 1] = (box[k + 1] / 100) * height;
  }
  return out;
}

/** Scope points on the canvas: the waveform across, ±46 % of the height about the middle. */
export function scopeXY(wave: readonly number[], width: number, height: number): Float32Array {
  return onCanvas(scopeLine(wave), width, height);
}

function polyline(ctx: Ctx, pts: Float32Array, close = false): void {
  ctx.beginPath();
  for (let k = 0; k < pts.length; k += 2) (k === 0 ? ctx.moveTo : ctx.lineTo).call(ctx, pts[k], pts[k + 1]);
  if (close) ctx.closePath();
}

/** The newest line first; `px` is one CSS pixel in canvas pixels. */
export function drawScope(ctx: Ctx, width: number, height: number, lines: readonly Float32Array[], p: Palette, px: number): void {
  ctx.clearRect(0, 0, width, height);
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  ctx.globalAlpha = 1;
  ctx.strokeStyle = `rgb(${p.rgb} / 0.16)`;
  ctx.lineWidth = px;
  ctx.setLineDash([2 * px, 3 * px]);
  ctx.beginPath();
  ctx.moveTo(0, height / 2);
  ctx.lineTo(width, height / 2);
  ctx.stroke();
  ctx.setLineDash([]);
  ctx.strokeStyle = p.mid;
  ctx.lineWidth = 1.5 * px;
  for (let i = 1; i < lines.length; i++) {
    ctx.globalAlpha = 0.26 / i;
    polyline(ctx, lines[i]);
    ctx.stroke();
  }
  if (lines.length > 0) {
    // The halo: a wide soft stroke under a narrower one (a blur would cost more
    // than the whole rest of the frame).
    ctx.strokeStyle = p.vivid;
    polyline(ctx, lines[0]);
    ctx.globalAlpha = 0.2;
    ctx.lineWidth = 8 * px;
    ctx.stroke();
    ctx.globalAlpha = 0.45;
    ctx.lineWidth = 4 * px;
    ctx.stroke();
    ctx.globalAlpha = 1;
    ctx.strokeStyle = p.high;
    ctx.lineWidth = 1.6 * px;
    polyline(ctx, lines[0]);
    ctx.stroke();
  }
  ctx.globalAlpha = 1;
}

/** Waterfall rows, newest first in `history`, drawn oldest first. */
export function drawWaterfall(
  ctx: Ctx,
  width: number,
  height: number,
  history: readonly (readonly number[])[],
  p: Palette,
  px: number,
): void {
  ctx.clearRect(0, 0, width, height);
  ctx.lineJoin = 'round';
  ctx.lineWidth = 1.2 * px;
  ctx.fillStyle = `rgb(${p.rgb} / 0.16)`;
  ctx.strokeStyle = p.mid;
  for (const row of waterfallRows(history)) {
    ctx.globalAlpha = row.opacity;
    polyline(ctx, onCanvas(row.points, width, height), true);
    ctx.fill();
    ctx.stroke();
  }
  ctx.globalAlpha = 1;
}
