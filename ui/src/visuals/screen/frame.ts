// One canvas frame of the screen around the paint: the feedback copy, the black
// wash, the mirrored copies and their compositing, and the copy kept for the
// next frame.
import { paint as paintFigure, resizePaintState, type PaintFrame, type PaintState } from '../paints';
import type { Reaction, VisualPreset } from '../types';
import { canvasSize } from './logic';

/** A canvas with its 2D context. */
export interface Surface {
  canvas: HTMLCanvasElement;
  ctx: CanvasRenderingContext2D;
}

export interface FrameInput {
  screen: Surface;
  /** The previous finished frame, for presets with feedback. */
  feedback: Surface;
  preset: VisualPreset;
  bands: readonly number[];
  wave: readonly number[];
  react: Reaction;
  state: PaintState;
  logo: HTMLImageElement | null;
}

const num = (v: unknown, fallback: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

/** Copies of the figure: `mirror` rounded, at least 1. */
export function mirrorsOf(preset: VisualPreset): number {
  return Math.max(1, Math.round(num(preset.mirror, 1)));
}

/** Halo opacity factor of the paints: weaker with feedback, whose trails add up. */
export function haloOf(preset: VisualPreset): number {
  return preset.feedback ? Math.min(1, num(preset.feedback.fade, 0.1) * 3.5) : 1;
}

/**
 * Gives both canvases the drawing size for their client size; a change also
 * forgets the paint state that depends on the size. Answers whether it changed.
 */
export function fitSurfaces(
  screen: Surface,
  feedback: Surface,
  clientWidth: number,
  clientHeight: number,
  ratio: number,
  state: PaintState,
): boolean {
  const { width, height } = canvasSize(clientWidth, clientHeight, ratio);
  if (screen.canvas.width === width && screen.canvas.height === height) return false;
  screen.canvas.width = width;
  screen.canvas.height = height;
  feedback.canvas.width = width;
  feedback.canvas.height = height;
  resizePaintState(state);
  return true;
}

/** Fills a canvas black (the shown preset changed). */
export function blank(s: Surface): void {
  const { ctx, canvas } = s;
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = 'source-over';
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.restore();
}

/** Clears the feedback copy (transparent: nothing of the old preset comes back). */
export function clear(s: Surface): void {
  s.ctx.save();
  s.ctx.setTransform(1, 0, 0, 1, 0, 0);
  s.ctx.clearRect(0, 0, s.canvas.width, s.canvas.height);
  s.ctx.restore();
}

export function drawFrame(f: FrameInput, paint: (frame: PaintFrame) => void = paintFigure): void {
  const { ctx, canvas } = f.screen;
  const width = canvas.width;
  const height = canvas.height;
  const fb = f.preset.feedback;
  const mirror = mirrorsOf(f.preset);
  const punch = f.react.punch;

  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = 'source-over';
  ctx.fillStyle = '#000';
  if (fb) {
    // The last frame, turned and zoomed about the centre, under a thin black wash.
    ctx.fillRect(0, 0, width, height);
    const kick = punch * num(fb.kick, 0);
    const zoom = num(fb.zoom, 1) + kick;
    ctx.translate(width / 2, height / 2);
    ctx.rotate(num(fb.turn, 0) + kick);
    ctx.scale(zoom, zoom);
    ctx.drawImage(f.feedback.canvas, -width / 2, -height / 2, width, height);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = Math.min(1, Math.max(0, num(fb.fade, 0.1)));
    ctx.fillRect(0, 0, width, height);
    ctx.globalAlpha = 1;
  } else {
    ctx.fillRect(0, 0, width, height);
  }

  // Light adds up, except where mirrored copies fold over their own trails.
  const mode: GlobalCompositeOperation = mirror > 1 && fb ? 'source-over' : 'lighter';
  const frame: PaintFrame = {
    ctx,
    width,
    height,
    preset: f.preset,
    bands: f.bands,
    wave: f.wave,
    react: f.react,
    state: f.state,
    halo: haloOf(f.preset),
    mirrored: mirror > 1,
    logo: f.logo,
  };
  for (let r = 0; r < mirror; r++) {
    ctx.save();
    ctx.globalCompositeOperation = mode;
    if (mirror > 1) {
      ctx.translate(width / 2, height / 2);
      ctx.rotate((r / mirror) * Math.PI * 2);
      if (r % 2 === 1) ctx.scale(1, -1);
      ctx.translate(-width / 2, -height / 2);
    }
    paint(frame);
    ctx.restore();
  }
  ctx.restore();

  if (fb) {
    const copy = f.feedback.ctx;
    copy.save();
    copy.setTransform(1, 0, 0, 1, 0, 0);
    copy.globalAlpha = 1;
    copy.globalCompositeOperation = 'copy';
    copy.drawImage(canvas, 0, 0);
    copy.restore();
  }
}
