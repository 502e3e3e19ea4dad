// The main window's rules that need no page: notices, the cut dialog's times and
// the visualiser's geometry.
import type { Dictionary } from '../../i18n';

type PlayerText = Dictionary['player'];

// ---- notices ----

export function volumeNotice(t: PlayerText, volume: number): string {
  return `${t.volumeNotice}: ${Math.round(volume * 100)}%`;
}

export function balanceNotice(t: PlayerText, balance: number): string {
  const offset = Math.round((balance - 0.5) * 200);
  if (offset === 0) return `${t.balanceNotice}: ${t.center}`;
  return `${t.balanceNotice}: ${Math.abs(offset)}% ${offset < 0 ? t.left : t.right}`;
}

// ---- settings ----

export const MODES = ['bars', 'scope', 'waterfall', 'logo'] as const;
export type Mode = (typeof MODES)[number];

export function modeAt(index: unknown): Mode {
  return typeof index === 'number' && Number.isInteger(index) && index >= 0 && index < MODES.length
    ? MODES[index]
    : 'bars';
}

export function nextMode(mode: Mode): Mode {
  return MODES[(MODES.indexOf(mode) + 1) % MODES.length];
}

/** The slider grip in percent: 100 for a missing or zero value, else within 100..150. */
export function clampGrip(grip: unknown): number {
  const g = typeof grip === 'number' && Number.isFinite(grip) ? grip : 0;
  return g === 0 ? 100 : Math.min(150, Math.max(100, g));
}

/** Falloff 0, 1, 2 -> the decay factor of the bars. */
export function falloffFactor(falloff: unknown): number {
  return falloff === 0 ? 0.5 : falloff === 2 ? 2 : 1;
}

// ---- cut dialog ----

const PART = /^\d+(?:\.\d+)?$/;

/** S, M:S or H:M:S (a comma may stand for the point) in seconds, or null when unreadable. */
export function parseTime(text: string): number | null {
  const parts = text.trim().replace(',', '.').split(':');
  if (parts.length > 3 || !parts.every((p) => PART.test(p))) return null;
  return parts.reduce((value, p) => value * 60 + Number(p), 0);
}

export type CutCheck =
  | { ok: true; start: number; end: number }
  | { ok: false; error: 'cutBadTime' | 'cutBadRange' };

/**
 * The range the cut dialog asks for. The end field still showing its initial
 * text means the exact end the dialog opened with, not its rounded text.
 */
export function checkCut(
  startText: string,
  endText: string,
  initialEndText: string,
  exactEnd: number,
  duration: number,
): CutCheck {
  const start = parseTime(startText);
  const end = endText === initialEndText ? exactEnd : parseTime(endText);
  if (start === null || end === null) return { ok: false, error: 'cutBadTime' };
  if (end <= start || (duration > 0 && start >= duration)) return { ok: false, error: 'cutBadRange' };
  return { ok: true, start, end: duration > 0 ? Math.min(end, duration) : end };
}

// ---- visualiser ----

export const BARS = 24;
export const SEGMENTS = 16;

/** Lit segments per bar from spectrum levels (24 zeros when there is none). */
export function barHeights(spectrum: readonly number[]): number[] {
  return Array.from({ length: BARS }, (_, i) => {
    const v = spectrum[i];
    return Math.round((Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0) * SEGMENTS);
  });
}

export interface Trails {
  peak: number[];
  echo: number[];
  trail: number[];
}

export const emptyTrails = (): Trails => ({ peak: [], echo: [], trail: [] });

/** One 33 ms step of the peak, echo and trail marks that fall behind the bars. */
export function decayTrails(heights: readonly number[], prev: Trails, f: number): Trails {
  const step = (list: number[], rate: number) => heights.map((h, i) => Math.max(h, (list[i] ?? 0) - rate * f));
  return { peak: step(prev.peak, 0.35), echo: step(prev.echo, 0.9), trail: step(prev.trail, 0.28) };
}

function sameList(a: readonly number[], b: readonly number[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

/** Whether a decay step changed nothing (a silent panel then stays untouched). */
export function sameTrails(a: Trails, b: Trails): boolean {
  return sameList(a.peak, b.peak) && sameList(a.echo, b.echo) && sameList(a.trail, b.trail);
}

export type SegmentKind = 'lit' | 'echo' | 'trail' | 'off';

/** What segment `s` (1 at the bottom) of one bar shows. */
export function segmentKind(s: number, h: number, echo: number, trail: number, echoOn: boolean): SegmentKind {
  if (s <= h) return 'lit';
  if (echoOn && s <= echo) return 'echo';
  if (echoOn && s > echo && s <= trail) return 'trail';
  return 'off';
}

/** Scope line points in the 100 x 100 box, as x, y pairs. */
export function scopeLine(wave: readonly number[]): number[] {
  const w = wave.length >= 2 ? wave : [0, 0];
  const n = w.length;
  const out: number[] = [];
  for (let k = 0; k < n; k++) {
    const v = Number.isFinite(w[k]) ? Math.min(1, Math.max(-1, w[k])) : 0;
    out.push((k / (n - 1)) * 100, 50 - v * 46);
  }
  return out;
}

export const WATERFALL_ROWS = 14;

export interface WaterfallRow {
  /** x, y pairs in the 100 x 100 box: the baseline's ends around the levels. */
  points: number[];
  opacity: number;
}

/** Rows of the waterfall, newest first in `history`; returned oldest first for drawing. */
export function waterfallRows(history: readonly (readonly number[])[]): WaterfallRow[] {
  return history
    .slice(0, WATERFALL_ROWS)
    .map((levels, t) => {
      const u = t / (WATERFALL_ROWS - 1);
      const w = 100 * (1 - 0.44 * u);
      const left = (100 - w) / 2;
      const base = 99 - 51 * u;
      const height = 34 * (1 - 0.5 * u);
      const n = levels.length;
      const points = [left, base];
      levels.forEach((v, k) => {
        points.push(left + (k / Math.max(n - 1, 1)) * w, base - Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0)) * height);
      });
      points.push(left + w, base);
      return { points, opacity: 1 - 0.82 * u };
    })
    .reverse();
}

/** The logo's pulse from the spectrum: 0.82 + mean level × 0.5, three decimals. */
export function logoPulse(spectrum: readonly number[]): number {
  const mean = spectrum.length > 0 ? spectrum.reduce((a, v) => a + (Number.isFinite(v) ? v : 0), 0) / spectrum.length : 0;
  return Math.round((0.82 + mean * 0.5) * 1000) / 1000;
}
