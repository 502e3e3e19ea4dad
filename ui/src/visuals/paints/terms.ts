// The terms every paint shares: the canvas measures, line widths, figure
// scale, the colour rule and the smooth curves.
import type { VisualPreset } from '../types';
import type { PaintFrame, PaintState } from './index';

export const TAU = Math.PI * 2;

/** A pack's value where it is a finite number, else the default. */
export function num(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

/** A whole count of at least `min`, from a pack's value or the default. */
export function count(v: unknown, fallback: number, min = 1): number {
  return Math.max(min, Math.round(num(v, fallback)));
}

export const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));

/** Degrees folded into 0 .. 360, negative ones included. */
export const wrapHue = (h: number): number => ((h % 360) + 360) % 360;

const fmt = (v: number): string => (Math.round(v * 1000) / 1000).toString();

export function hsla(h: number, s: number, l: number, a: number): string {
  return `hsla(${fmt(wrapHue(h))}, ${fmt(s)}%, ${fmt(l)}%, ${fmt(clamp(a, 0, 1))})`;
}

/** The value an element at f (0 .. 1) of a list reads: its nearest entry, 0 for an empty list. */
export function at(list: readonly number[], f: number): number {
  const n = list.length;
  if (n === 0) return 0;
  return list[clamp(Math.floor(f * n), 0, n - 1)];
}

/** Copies a sample with anything that is not a finite number read as 0. */
export function finite(list: readonly number[]): number[] {
  return Array.from(list, (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0));
}

/** Steps through a waveform of n values so that at most about 200 points are drawn. */
export const waveStep = (n: number): number => Math.max(1, Math.floor(n / 200));

export interface Point {
  x: number;
  y: number;
}

/**
 * A path through the midpoints of consecutive points, the points themselves
 * serving as control points; an open curve starts and ends on its end points.
 */
export function smoothPath(ctx: CanvasRenderingContext2D, pts: readonly Point[], closed = false): void {
  const n = pts.length;
  if (n === 0) return;
  if (closed && n > 2) {
    const last = pts[n - 1];
    ctx.moveTo((last.x + pts[0].x) / 2, (last.y + pts[0].y) / 2);
    for (let i = 0; i < n; i++) {
      const p = pts[i];
      const q = pts[(i + 1) % n];
      ctx.quadraticCurveTo(p.x, p.y, (p.x + q.x) / 2, (p.y + q.y) / 2);
    }
    ctx.closePath();
    return;
  }
  ctx.moveTo(pts[0].x, pts[0].y);
  for (let i = 1; i < n - 1; i++) {
    const p = pts[i];
    const q = pts[i + 1];
    ctx.quadraticCurveTo(p.x, p.y, (p.x + q.x) / 2, (p.y + q.y) / 2);
  }
  if (n > 1) ctx.lineTo(pts[n - 1].x, pts[n - 1].y);
  if (closed) ctx.closePath();
}

export function circle(ctx: CanvasRenderingContext2D, x: number, y: number, r: number): void {
  ctx.moveTo(x + r, y);
  ctx.arc(x, y, r, 0, TAU);
}

/** A rectangle whose two top corners are rounded by r (its bottom stays square). */
export function topRounded(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  const k = Math.max(0, Math.min(r, w / 2, h));
  ctx.moveTo(x, y + h);
  ctx.lineTo(x, y + k);
  ctx.arcTo(x, y, x + k, y, k);
  ctx.lineTo(x + w - k, y);
  ctx.arcTo(x + w, y, x + w, y + k, k);
  ctx.lineTo(x + w, y + h);
  ctx.closePath();
}

/** A rectangle rounded at all four corners by r. */
export function rounded(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  const k = Math.max(0, Math.min(r, w / 2, h / 2));
  ctx.moveTo(x + k, y);
  ctx.arcTo(x + w, y, x + w, y + h, k);
  ctx.arcTo(x + w, y + h, x, y + h, k);
  ctx.arcTo(x, y + h, x, y, k);
  ctx.arcTo(x, y, x + w, y, k);
  ctx.closePath();
}

/** Everything a paint reads for one frame, with the preset's defaults filled in. */
export interface Terms {
  ctx: CanvasRenderingContext2D;
  preset: VisualPreset;
  state: PaintState;
  w: number;
  h: number;
  cx: number;
  cy: number;
  /** The shorter canvas side. */
  mid: number;
  level: number;
  punch: number;
  spin: number;
  /** The running hue in degrees. */
  hue: number;
  frame: number;
  halo: number;
  bands: number[];
  wave: number[];
  logo: HTMLImageElement | null;
  sat: number;
  light: number;
  spread: number;
  swell: number;
  /** Figure scale: `size` grown by the level. */
  scale: number;
  /** Line width m times `weight` of the shorter side, at least 1 px. */
  width(m: number): number;
  /** The preset's colour for element t, lightness offset dl (units of 35 %), opacity a. */
  colour(t: number, dl: number, a?: number): string;
}

export function termsOf(frame: PaintFrame): Terms {
  const p = frame.preset;
  const w = Math.max(1, num(frame.width, 1));
  const h = Math.max(1, num(frame.height, 1));
  const mid = Math.min(w, h);
  const r = frame.react;
  const level = num(r.level, 0);
  const hue = num(r.hue, 0);
  const sat = num(p.hue?.sat, 95);
  const light = num(p.hue?.light, 50);
  const spread = num(p.hue?.spread, 0);
  const swell = num(p.react?.swell, 0.6);
  const weight = num(p.weight, 0.008);
  const top = frame.mirrored ? 58 : 92;
  return {
    ctx: frame.ctx,
    preset: p,
    state: frame.state,
    w,
    h,
    cx: w / 2,
    cy: h / 2,
    mid,
    level,
    punch: num(r.punch, 0),
    spin: num(r.spin, 0),
    hue,
    frame: num(r.frame, 0),
    halo: num(frame.halo, 1),
    bands: finite(frame.bands),
    wave: finite(frame.wave),
    logo: frame.logo,
    sat,
    light,
    spread,
    swell,
    scale: num(p.size, 0.4) * (1 + level * swell * 0.4),
    width: (m) => Math.max(1, mid * weight * m),
    colour: (t, dl, a = 0.9) => hsla(hue + t * spread, sat, clamp(light + dl * 35, 8, top), a),
  };
}

/** Sets the opacity of what follows, kept within 0 .. 1 (the context ignores values outside). */
export function alpha(ctx: CanvasRenderingContext2D, a: number): void {
  ctx.globalAlpha = clamp(Number.isFinite(a) ? a : 0, 0, 1);
}
