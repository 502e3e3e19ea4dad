// The screen's sampling loop: the spectrum and the waveform every 33 ms while
// playback runs; after a long silence only every 8th tick, and nothing drawn.
import { isSilent, numbers } from './logic';

export const SAMPLE_MS = 33;
/** Silent samples that are still drawn (the figure settles) before the loop idles. */
export const SILENT_DRAWN = 30;
/** While idle, one tick in this many samples. */
export const IDLE_EVERY = 8;

export interface SamplerDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  every(ms: number, fn: () => void): () => void;
  hidden(): boolean;
  /** Whether playback still runs (a sample taken after it stopped counts as silent). */
  active(): boolean;
  log(level: 'error', text: string): void;
  /** Told when a long silence stops the drawing (true) and when sound brings it back (false). */
  quiet?(idle: boolean): void;
}

export class Sampler {
  #deps: SamplerDeps;
  #draw: (bands: number[], wave: number[]) => void;
  #stop: (() => void) | null = null;
  #busy = false;
  #silent = 0;
  #ticks = 0;

  /** `draw` gets each sample worth drawing. */
  constructor(deps: SamplerDeps, draw: (bands: number[], wave: number[]) => void) {
    this.#deps = deps;
    this.#draw = draw;
  }

  get running(): boolean {
    return this.#stop !== null;
  }

  /** Consecutive silent samples so far. */
  get silent(): number {
    return this.#silent;
  }

  /** In a long silence: nothing is drawn until a loud sample. */
  get idle(): boolean {
    return this.#silent >= SILENT_DRAWN;
  }

  start(): void {
    if (this.#stop) return;
    this.#stop = this.#deps.every(SAMPLE_MS, () => this.#tick());
  }

  stop(): void {
    this.#stop?.();
    this.#stop = null;
    // The next run of playback draws its first samples whatever came before.
    this.#silent = 0;
    this.#ticks = 0;
  }

  #tick(): void {
    if (this.#busy || this.#deps.hidden()) return;
    if (this.#silent >= SILENT_DRAWN && ++this.#ticks % IDLE_EVERY !== 0) return;
    this.#busy = true;
    void this.sample().finally(() => (this.#busy = false));
  }

  /** One sample: asks for both arrays together and draws it unless the silence rule says no. */
  async sample(): Promise<void> {
    const d = this.#deps;
    let bands: number[];
    let wave: number[];
    let failed = false;
    try {
      const [s, w] = await Promise.all([d.invoke<unknown>('audio_spectrum'), d.invoke<unknown>('audio_waveform')]);
      bands = numbers(s);
      wave = numbers(w);
    } catch (e) {
      d.log('error', `wizualizacja bez danych: ${e}`);
      bands = [];
      wave = [];
      failed = true;
    }
    if (!this.#running()) return;
    let falling = false;
    if (isSilent(bands, wave) || !d.active()) {
      if (++this.#silent === SILENT_DRAWN) {
        this.#ticks = 0;
        falling = true;
      }
      // A failed sample counts towards the silence but is never drawn.
      if (failed || this.#silent > SILENT_DRAWN) {
        if (falling) d.quiet?.(true);
        return;
      }
    } else {
      if (this.#silent >= SILENT_DRAWN) d.quiet?.(false);
      this.#silent = 0;
    }
    try {
      this.#draw(bands, wave);
    } catch (e) {
      d.log('error', `nie mogę narysować wizualizacji: ${e}`);
    }
    if (falling) d.quiet?.(true);
  }

  #running(): boolean {
    return this.#stop !== null;
  }
}
