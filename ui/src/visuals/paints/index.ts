// The canvas paints of the screen: one function per paint name, each drawing
// one copy of the figure (the caller handles feedback, the black wash and the
// mirrored copies). Stand-in until the paints land: draws nothing.
import type { Reaction, VisualPreset } from '../types';

/** Per-preset paint state, emptied whenever the shown preset changes. */
export interface PaintState {
  [key: string]: unknown;
}

export interface PaintFrame {
  ctx: CanvasRenderingContext2D;
  width: number;
  height: number;
  preset: VisualPreset;
  bands: readonly number[];
  wave: readonly number[];
  react: Reaction;
  state: PaintState;
  /** Halo opacity factor: min(1, fade × 3.5) with feedback, else 1. */
  halo: number;
  /** The preset paints mirrored copies (lightness limited, normal compositing with feedback). */
  mirrored: boolean;
  /** The program's logo, once it has loaded. */
  logo: HTMLImageElement | null;
}

export function createPaintState(): PaintState {
  return {};
}

/** Forgets what depends on the canvas size (stars, flow particles). */
export function resizePaintState(state: PaintState): void {
  void state;
}

/** The bloom strength a canvas paint is posted with. */
export function glowOf(preset: VisualPreset): number {
  void preset;
  return 0.7;
}

export function paint(frame: PaintFrame): void {
  void frame;
}
