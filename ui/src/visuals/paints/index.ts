// The canvas paints of the screen: one function per paint name, each drawing
// one copy of the figure (the caller handles feedback, the black wash and the
// mirrored copies, and sets additive compositing before the call).
import { own } from '../../frame/own';
import type { Reaction, VisualPreset } from '../types';
import { attractor } from './attractor';
import { aurora } from './aurora';
import { bars } from './bars';
import { blobs } from './blobs';
import { lattice } from './lattice';
import { logo } from './logo';
import { mesh } from './mesh';
import { moire } from './moire';
import { rain, type RainField } from './rain';
import { ring } from './ring';
import { rose, spiral } from './spiral';
import { sphere } from './sphere';
import { flow, stars, type Particle, type Star } from './swarm';
import { termsOf, type Point, type Terms } from './terms';
import { polytunnel, wormhole } from './tunnels';
import { lissajous, scope } from './wave';

/** A drawing surface of the given size, for the work a paint composes apart (the logo's tint). */
export type SurfaceFactory = (width: number, height: number) => HTMLCanvasElement | OffscreenCanvas | null;

/** Per-preset paint state, emptied whenever the shown preset changes. */
export interface PaintState {
  /** Uniform in 0 .. 1; the stars, rain and flow particles draw from it. */
  random: () => number;
  surface: SurfaceFactory;
  /** Smoothed bar heights and bar peaks. */
  bars?: number[];
  peaks?: number[];
  /** The last spectra, newest first. */
  history?: number[][];
  stars?: Star[];
  rain?: RainField;
  flow?: Particle[];
  /** The attractor's current point. */
  point: Point;
  scratch?: HTMLCanvasElement | OffscreenCanvas | null;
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

function pageSurface(width: number, height: number): HTMLCanvasElement | OffscreenCanvas | null {
  if (typeof document !== 'undefined') {
    const c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    return c;
  }
  return typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(width, height) : null;
}

export interface PaintStateOptions {
  random?: () => number;
  surface?: SurfaceFactory;
}

export function createPaintState(options: PaintStateOptions = {}): PaintState {
  return {
    random: options.random ?? Math.random,
    surface: options.surface ?? pageSurface,
    point: { x: 0.1, y: 0 },
  };
}

/** Forgets what depends on the canvas size (stars, flow particles). */
export function resizePaintState(state: PaintState): void {
  state.stars = undefined;
  state.flow = undefined;
}

const GLOW: Partial<Record<string, number>> = {
  logo: 0.4,
  bars: 0.45,
  spiral: 0.3,
  moire: 0.35,
  sphere: 0.45,
  lattice: 0.5,
  ring: 0.5,
};

export function hasFeedback(preset: VisualPreset): boolean {
  return typeof preset.feedback === 'object' && preset.feedback !== null && !Array.isArray(preset.feedback);
}

/** The bloom strength a canvas paint is posted with. */
export function glowOf(preset: VisualPreset): number {
  const given = preset.glow;
  const glow = typeof given === 'number' && Number.isFinite(given) ? given : (own(GLOW, preset.paint) ?? 0.7);
  return hasFeedback(preset) ? glow * 0.3 : glow;
}

const PAINTERS: Record<string, (t: Terms) => void> = {
  ring,
  bars,
  scope,
  lissajous,
  spiral,
  rose,
  moire,
  wormhole,
  sphere,
  mesh,
  stars,
  blobs,
  rain,
  lattice,
  logo,
  flow,
  aurora,
  polytunnel,
  attractor,
  // Drawn by the GPU renderer, never on the canvas.
  gl: () => {},
};

export function paint(frame: PaintFrame): void {
  const painter = own(PAINTERS, frame.preset.paint) ?? ring;
  const ctx = frame.ctx;
  ctx.save();
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  try {
    painter(termsOf(frame));
  } finally {
    ctx.restore();
  }
}
