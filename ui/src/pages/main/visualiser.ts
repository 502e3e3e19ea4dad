// The visualiser panel's frames, outside the page's reactive state: the engine's
// answers come in about thirty times a second and go straight to the canvas.
// A frame is drawn only when it differs from the one on the canvas, and nothing
// runs while the picture cannot change (paused, stopped, silent bars).
import { drawBars, drawScope, drawWaterfall, sameMarks, scopeXY, type BarMarks, type Ctx, type Palette } from './draw';
import {
  barHeights,
  decayTrails,
  emptyTrails,
  falloffFactor,
  logoPulse,
  WATERFALL_ROWS,
  type Mode,
  type Trails,
} from './logic';

export const TRAILS_MS = 33;

export interface Surface {
  ctx: Ctx;
  /** Canvas pixels. */
  w: number;
  h: number;
  /** One CSS pixel in canvas pixels. */
  px: number;
  palette: Palette;
}

export interface VisualiserOptions {
  mode: Mode;
  active: boolean;
  peaks: boolean;
  echo: boolean;
  falloff: number;
}

/** Where the analysis answers come from (the engine client). */
export interface AnalysisSource {
  spectrum: number[];
  wave: number[];
  onAnalysis: ((values: number[], scope: boolean) => void) | null;
}

export interface Clock {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

const realClock: Clock = {
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
};

function sameNumbers(a: readonly number[], b: readonly number[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** The segment ranges of each bar from its height and the trails behind it. */
export function barMarks(heights: readonly number[], trails: Trails, peaks: boolean, echo: boolean): BarMarks[] {
  return heights.map((h, i) => {
    const e = echo ? Math.max(h, Math.floor(trails.echo[i] ?? 0)) : h;
    const r = echo ? Math.max(e, Math.floor(trails.trail[i] ?? 0)) : e;
    const peak = peaks ? Math.round(trails.peak[i] ?? 0) : 0;
    return { h, e, r, peak };
  });
}

export class Visualiser {
  /** The logo's pulse changed (logo mode only). */
  onPulse: ((pulse: number) => void) | null = null;

  #clock: Clock;
  #surface: Surface | null = null;
  #options: VisualiserOptions = { mode: 'bars', active: false, peaks: true, echo: true, falloff: 1 };
  #spectrum: readonly number[] = [];
  #wave: readonly number[] = [];
  #heights: number[] = barHeights([]);
  #trails: Trails = emptyTrails();
  #timer: unknown = null;
  #factor = 1;
  #waves: number[][] = [];
  #history: number[][] = [];
  #pulse = 0.82;
  /** The bars on the canvas, or null when it shows something else (or nothing yet). */
  #drawn: BarMarks[] | null = null;

  constructor(clock: Clock = realClock) {
    this.#clock = clock;
  }

  get pulse(): number {
    return this.#pulse;
  }

  /** A new canvas size or palette: the picture is drawn again. */
  setSurface(surface: Surface | null): void {
    this.#surface = surface;
    this.#drawn = null;
    this.#draw();
  }

  setOptions(next: VisualiserOptions): void {
    const prev = this.#options;
    this.#options = { ...next };
    if (prev.mode !== next.mode) {
      this.#waves = [];
      this.#history = [];
      this.#drawn = null;
      // What the engine last answered starts the new mode's picture.
      if (next.mode === 'scope') this.#pushWave(this.#wave);
      if (next.mode === 'waterfall') this.#pushRow(this.#spectrum);
      this.#updatePulse();
    }
    this.#syncTimer();
    this.#draw();
  }

  /** One answer of the engine's analysis poll (an empty list when it stopped). */
  spectrum(levels: readonly number[]): void {
    this.#spectrum = levels;
    this.#heights = barHeights(levels);
    const m = this.#options.mode;
    if (m === 'logo') this.#updatePulse();
    else if (m === 'waterfall') this.#pushRow(levels) && this.#draw();
    else if (m === 'bars' && this.#timer === null) this.#draw();
    // While the bars run, the next step of the trails draws them.
  }

  wave(values: readonly number[]): void {
    this.#wave = values;
    if (this.#options.mode === 'scope' && this.#pushWave(values)) this.#draw();
  }

  dispose(): void {
    this.#stopTimer();
  }

  // ---- bars ----

  #syncTimer(): void {
    const { active, mode, falloff } = this.#options;
    if (!(active && mode === 'bars')) {
      this.#stopTimer();
      if (this.#trails.peak.length > 0) this.#trails = emptyTrails();
      return;
    }
    const f = falloffFactor(falloff);
    if (this.#timer !== null && f === this.#factor) return;
    this.#stopTimer();
    this.#factor = f;
    this.#timer = this.#clock.setInterval(() => {
      this.#trails = decayTrails(this.#heights, this.#trails, f);
      this.#draw();
    }, TRAILS_MS);
  }

  #stopTimer(): void {
    if (this.#timer !== null) this.#clock.clearInterval(this.#timer);
    this.#timer = null;
  }

  // ---- scope and waterfall ----

  /** Whether the line was taken: a still signal repeats itself and changes nothing. */
  #pushWave(values: readonly number[]): boolean {
    if (this.#waves.length === 4 && this.#waves.every((x) => sameNumbers(x, values))) return false;
    this.#waves = [values.slice(), ...this.#waves].slice(0, 4);
    return true;
  }

  #pushRow(levels: readonly number[]): boolean {
    if (this.#history.length === WATERFALL_ROWS && this.#history.every((x) => sameNumbers(x, levels))) return false;
    this.#history = [levels.slice(), ...this.#history].slice(0, WATERFALL_ROWS);
    return true;
  }

  // ---- logo ----

  #updatePulse(): void {
    const p = this.#options.mode === 'logo' ? logoPulse(this.#spectrum as number[]) : 0.82;
    if (p === this.#pulse) return;
    this.#pulse = p;
    this.onPulse?.(p);
  }

  // ---- drawing ----

  #draw(): void {
    const s = this.#surface;
    if (!s || s.w < 1) return;
    const { mode, peaks, echo } = this.#options;
    if (mode === 'bars') {
      const marks = barMarks(this.#heights, this.#trails, peaks, echo);
      if (this.#drawn && sameMarks(marks, this.#drawn)) return;
      drawBars(s.ctx, s.w, s.h, marks, s.palette);
      this.#drawn = marks;
    } else if (mode === 'scope') {
      drawScope(s.ctx, s.w, s.h, this.#waves.map((w) => scopeXY(w, s.w, s.h)), s.palette, s.px);
    } else if (mode === 'waterfall') {
      drawWaterfall(s.ctx, s.w, s.h, this.#history, s.palette, s.px);
    }
  }
}
