// The equaliser page's pure rules: slider positions, texts, preset matching and
// the response curve.
import { PRESETS, type PresetKey } from './eq';

/** The answer of `eq_state`. */
export interface EqView {
  on: boolean;
  preamp: number;
  gains: number[];
  bands: number[];
  qualities: number[];
  default_bands: number[];
  default_qualities: number[];
  range: number;
  min_hz: number;
  max_hz: number;
  min_q: number;
  max_q: number;
}

export interface Limits {
  range: number;
  minHz: number;
  maxHz: number;
  minQ: number;
  maxQ: number;
}

export const DEFAULT_LIMITS: Limits = Object.freeze({ range: 12, minHz: 20, maxHz: 20000, minQ: 0.1, maxQ: 10 });

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const clamp01 = (v: number) => (Number.isFinite(v) ? clamp(v, 0, 1) : 0);
// Rounding may leave -0, which would read "-0.0 dB".
const unsigned0 = (v: number) => (v === 0 ? 0 : v);

// ---- the engine's view, taken as far as it is usable ----

function numbers(v: unknown): number[] {
  return Array.isArray(v) ? v.filter((x): x is number => typeof x === 'number' && Number.isFinite(x)) : [];
}

function positive(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : fallback;
}

export interface Sanitised {
  view: EqView;
  /** What was missing or unusable, for the log; empty for a complete view. */
  faults: string[];
}

/** The view with every unusable field replaced: lists keep their numbers, limits their defaults. */
export function sanitiseView(raw: unknown): Sanitised {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const faults: string[] = [];
  const list = (key: string) => {
    const out = numbers(r[key]);
    if (out.length < 10) faults.push(`${key}: ${out.length} z 10`);
    return out;
  };
  const view: EqView = {
    on: r.on === true,
    preamp: typeof r.preamp === 'number' && Number.isFinite(r.preamp) ? r.preamp : 0,
    gains: list('gains'),
    bands: list('bands'),
    qualities: list('qualities'),
    default_bands: list('default_bands'),
    default_qualities: list('default_qualities'),
    range: positive(r.range, DEFAULT_LIMITS.range),
    min_hz: positive(r.min_hz, DEFAULT_LIMITS.minHz),
    max_hz: positive(r.max_hz, DEFAULT_LIMITS.maxHz),
    min_q: positive(r.min_q, DEFAULT_LIMITS.minQ),
    max_q: positive(r.max_q, DEFAULT_LIMITS.maxQ),
  };
  if (!(view.max_hz > view.min_hz)) {
    faults.push(`zakres Hz ${view.min_hz}..${view.max_hz}`);
    view.min_hz = DEFAULT_LIMITS.minHz;
    view.max_hz = DEFAULT_LIMITS.maxHz;
  }
  if (!(view.max_q > view.min_q)) {
    faults.push(`zakres Q ${view.min_q}..${view.max_q}`);
    view.min_q = DEFAULT_LIMITS.minQ;
    view.max_q = DEFAULT_LIMITS.maxQ;
  }
  return { view, faults };
}

/** The slider grip in percent: 100 for a missing or zero value, else within 100..150. */
export function clampGrip(grip: unknown): number {
  const g = typeof grip === 'number' && Number.isFinite(grip) ? grip : 0;
  return g <= 0 ? 100 : clamp(Math.round(g), 100, 150);
}

// ---- slider mappings (positions 0..1) ----

export function gainToPosition(db: number, range: number): number {
  return 0.5 + db / (2 * range);
}

/** Half-decibel steps within ±range. */
export function positionToGain(position: number, range: number): number {
  const db = (position - 0.5) * 2 * range;
  return unsigned0(clamp(Math.round(db * 2) / 2, -range, range));
}

export function frequencyToPosition(hz: number, minHz: number, maxHz: number): number {
  return clamp01(Math.log(hz / minHz) / Math.log(maxHz / minHz));
}

/** Steps that stay fine where the ear is: 1 Hz below 100, 5 below 1000, 50 below 10000, then 100. */
export function positionToFrequency(position: number, minHz: number, maxHz: number): number {
  const f = minHz * Math.pow(maxHz / minHz, position);
  const step = f < 100 ? 1 : f < 1000 ? 5 : f < 10000 ? 50 : 100;
  return clamp(Math.round(f / step) * step, minHz, maxHz);
}

export function qualityToPosition(q: number, minQ: number, maxQ: number): number {
  return clamp01(Math.log(q / minQ) / Math.log(maxQ / minQ));
}

export function positionToQuality(position: number, minQ: number, maxQ: number): number {
  const q = minQ * Math.pow(maxQ / minQ, position);
  return clamp(Math.round(q * 20) / 20, minQ, maxQ);
}

// ---- texts ----

export function gainText(db: number): string {
  const v = unsigned0(Math.round(db * 10) / 10);
  return `${v > 0 ? '+' : ''}${v.toFixed(1)} dB`;
}

/** 630 → "630", 1000 → "1k", 1250 → "1.25k". */
export function frequencyText(hz: number): string {
  if (hz >= 1000) return `${Number((hz / 1000).toFixed(2))}k`;
  return String(Math.round(hz));
}

export function qualityText(q: number): string {
  return q.toFixed(2);
}

// ---- presets ----

const HZ_TOLERANCE = 0.5;
const Q_TOLERANCE = 0.005;
const GAIN_TOLERANCE = 0.05;

function near(a: readonly number[], b: readonly number[], tolerance: number): boolean {
  // The small slack absorbs the engine's 32-bit floats, not the tolerance itself.
  return a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) <= tolerance + 1e-9);
}

export interface Tuning {
  gains: readonly number[];
  bands: readonly number[];
  qualities: readonly number[];
  defaultBands: readonly number[];
  defaultQualities: readonly number[];
}

/** The preset the current setting is, or null: only with every band at its factory frequency and Q. */
export function matchPreset(s: Tuning): PresetKey | null {
  if (!near(s.bands, s.defaultBands, HZ_TOLERANCE) || !near(s.qualities, s.defaultQualities, Q_TOLERANCE)) {
    return null;
  }
  return PRESETS.find((p) => near(p.gains, s.gains, GAIN_TOLERANCE))?.key ?? null;
}

export function presetGains(key: PresetKey, range: number): number[] {
  const preset = PRESETS.find((p) => p.key === key);
  return preset ? preset.gains.map((g) => clamp(g, -range, range)) : [];
}

// ---- the response curve (view box 100 × 100, 0 dB at y = 50) ----

export interface CurveInput {
  gains: readonly number[];
  bands: readonly number[];
  defaultBands: readonly number[];
  range: number;
  minHz: number;
  maxHz: number;
}

const xy = (x: number, y: number) => `${x.toFixed(2)},${y.toFixed(2)}`;

/** A smooth line through the bands' gains, flat out to both edges; empty below two bands. */
export function curvePath(c: CurveInput): string {
  const points = c.gains
    .map((gain, i) => {
      const hz = c.bands[i] ?? c.defaultBands[i] ?? c.minHz;
      return { x: frequencyToPosition(hz, c.minHz, c.maxHz) * 100, y: 50 - (gain / c.range) * 46 };
    })
    .sort((a, b) => a.x - b.x);
  if (points.length < 2) return '';
  const parts = [`M${xy(0, points[0].y)}`, `L${xy(points[0].x, points[0].y)}`];
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1];
    const b = points[i];
    const mid = (a.x + b.x) / 2;
    parts.push(`C${xy(mid, a.y)} ${xy(mid, b.y)} ${xy(b.x, b.y)}`);
  }
  parts.push(`L${xy(100, points[points.length - 1].y)}`);
  return parts.join(' ');
}
