// What the screen's visualisation computes from the sound: the reaction values,
// the silence test, the canvas size and the choice of the shown preset.
import type { Reaction, VisualPreset } from '../types';

/** The hue a screen page starts with; it carries over from preset to preset. */
export const START_HUE = 96;
/** Below this every band and every waveform value counts as silence. */
export const QUIET = 0.001;
/** Canvas paints draw at about this many pixels at most, whatever the pixel ratio. */
export const CANVAS_PIXELS = 1_300_000;

export function createReaction(): Reaction {
  return { level: 0, punch: 0, spin: 0, hue: START_HUE, frame: 0 };
}

const finite = (v: unknown, fallback: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

/** Moves the reaction values on by one sample of `bands`. */
export function react(r: Reaction, bands: readonly number[], preset: VisualPreset): void {
  let sum = 0;
  for (const b of bands) sum += b;
  const n = bands.length > 0 ? sum / bands.length : 0;
  r.level += n > r.level ? (n - r.level) / 2 : (n - r.level) * 0.12;
  r.punch = Math.max(r.punch * 0.88, Math.max(0, n - r.level) * 4 * finite(preset.react?.punch, 1));
  r.spin += 0.004 + r.punch * 0.02 * finite(preset.react?.spin, 1);
  const hue = (r.hue + finite(preset.hue?.drift, 0.25) + r.punch * 3) % 360;
  r.hue = hue < 0 ? hue + 360 : hue;
  r.frame += 1;
}

/** Silence: every band and every waveform value below 0.001 in magnitude (nothing at all included). */
export function isSilent(bands: readonly number[], wave: readonly number[]): boolean {
  return bands.every((b) => !(b >= QUIET)) && wave.every((w) => !(Math.abs(w) >= QUIET));
}

/** Only arrays of finite numbers are samples; anything else is an empty one. */
export function numbers(value: unknown): number[] {
  if (!Array.isArray(value)) return [];
  return value.map((v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0));
}

/** The drawing size of a canvas of the given client size, capped at about 1.3 million pixels. */
export function canvasSize(width: number, height: number, ratio: number): { width: number; height: number } {
  const w = Math.max(0, width);
  const h = Math.max(0, height);
  const cap = w * h > 0 ? Math.sqrt(CANVAS_PIXELS / (w * h)) : 1;
  const factor = Math.min(ratio > 0 ? ratio : 1, cap);
  return { width: Math.max(1, Math.round(w * factor)), height: Math.max(1, Math.round(h * factor)) };
}

/** What the registry offers the choice of the shown preset. */
export interface PresetSource {
  roll(): VisualPreset;
  preset(key: string): VisualPreset;
}

/** The key to show for a kind: a roll for "random", else the kind itself. */
export function chooseKey(kind: string, source: PresetSource): string {
  return kind === 'random' ? source.roll().key : kind;
}
