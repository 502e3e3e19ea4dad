// The equaliser window's state: its own copy of the engine's equaliser, loaded
// once, changed by the sliders and presets and sent back on every change.
import { log as frameLog, type Level } from '../../frame/log';
import { language, type Dictionary } from '../../i18n';
import { emit, inShell, invoke, listen, type Unlisten } from '../../shell';
import { EQ_VISIBLE, type PresetKey } from './eq';
import {
  clampGrip,
  curvePath,
  DEFAULT_LIMITS,
  frequencyText,
  gainText,
  matchPreset,
  positionToFrequency,
  positionToGain,
  positionToQuality,
  presetGains,
  qualityText,
  sanitiseView,
  type EqView,
} from './logic';

export interface EqualizerDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  emit(name: string, payload: unknown): Promise<void>;
  log(level: Level, text: string): void;
  sleep(ms: number): Promise<void>;
  /** Runs `fn` once after `ms`; answers the cancel. */
  later(ms: number, fn: () => void): () => void;
  text(): Dictionary['eq'];
}

const shellDeps: EqualizerDeps = {
  inShell,
  invoke,
  listen,
  emit,
  log: frameLog,
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  later: (ms, fn) => {
    const id = setTimeout(fn, ms);
    return () => clearTimeout(id);
  },
  text: () => language.t.eq,
};

export const LOAD_TRIES = 100;
export const LOAD_SPACING_MS = 30;
export const READOUT_MS = 1600;
// Commands go out without waiting for each other; past this many unanswered
// ones only the newest parameters are kept until an answer comes back.
export const MAX_IN_FLIGHT = 4;

interface Parameters {
  preamp: number;
  bands: number[];
  frequencies: number[];
  qualities: number[];
}

export class EqualizerStore {
  on = $state(false);
  preamp = $state(0);
  gains = $state.raw<number[]>([]);
  bands = $state.raw<number[]>([]);
  qualities = $state.raw<number[]>([]);
  defaultBands = $state.raw<number[]>([]);
  defaultQualities = $state.raw<number[]>([]);
  range = $state(DEFAULT_LIMITS.range);
  minHz = $state(DEFAULT_LIMITS.minHz);
  maxHz = $state(DEFAULT_LIMITS.maxHz);
  minQ = $state(DEFAULT_LIMITS.minQ);
  maxQ = $state(DEFAULT_LIMITS.maxQ);
  selected = $state(0);
  grip = $state(100);
  round = $state(false);
  menuOpen = $state(false);
  readout = $state('');
  /** Whether the engine's state has been taken; until then the page sends nothing. */
  loaded = $state(false);

  preset: PresetKey | null = $derived(
    matchPreset({
      gains: this.gains,
      bands: this.bands,
      qualities: this.qualities,
      defaultBands: this.defaultBands,
      defaultQualities: this.defaultQualities,
    }),
  );
  curve = $derived(
    curvePath({
      gains: this.gains,
      bands: this.bands,
      defaultBands: this.defaultBands,
      range: this.range,
      minHz: this.minHz,
      maxHz: this.maxHz,
    }),
  );

  #deps: EqualizerDeps;
  #started = false;
  #cancelReadout: (() => void) | null = null;
  #inFlight = 0;
  #pending: Parameters | null = null;
  #saveWanted = false;
  #onSerial = 0;

  constructor(deps: EqualizerDeps = shellDeps) {
    this.#deps = deps;
  }

  /** Follows the slider settings and loads once; answers the teardown. */
  start(): () => void {
    if (this.#started || !this.#deps.inShell) return () => {};
    this.#started = true;
    const offs = [
      this.#deps.listen<number>('settings:grip', (g) => (this.grip = clampGrip(g))),
      this.#deps.listen<boolean>('settings:thumb', (round) => (this.round = round === true)),
    ];
    void this.load();
    return () => {
      offs.forEach((off) => off());
      this.#cancelReadout?.();
    };
  }

  /** Asks until the engine's saved state is applied (it answers null before). */
  async load(): Promise<void> {
    for (let attempt = 1; attempt <= LOAD_TRIES; attempt++) {
      let view: unknown;
      let settings: { grip?: unknown; round?: unknown } | null;
      try {
        [view, settings] = await Promise.all([
          this.#deps.invoke<unknown>('eq_state'),
          this.#deps.invoke<{ grip?: unknown; round?: unknown } | null>('settings_snapshot'),
        ]);
      } catch (e) {
        this.#deps.log('error', `nie mogę odczytać nastaw korektora: ${e}`);
        return;
      }
      if (view !== null && view !== undefined) {
        this.#take(view, settings);
        return;
      }
      if (attempt < LOAD_TRIES) await this.#deps.sleep(LOAD_SPACING_MS);
    }
  }

  #take(raw: unknown, settings: { grip?: unknown; round?: unknown } | null) {
    const { view, faults } = sanitiseView(raw);
    if (faults.length > 0) {
      this.#deps.log('error', `nie mogę odczytać nastaw korektora: niepełne nastawy (${faults.join(', ')})`);
    }
    this.apply(view);
    if (settings && typeof settings === 'object') {
      this.grip = clampGrip(settings.grip);
      this.round = settings.round === true;
    }
  }

  apply(v: EqView) {
    this.on = v.on;
    this.preamp = v.preamp;
    this.gains = v.gains;
    this.bands = v.bands;
    this.qualities = v.qualities;
    this.defaultBands = v.default_bands;
    this.defaultQualities = v.default_qualities;
    this.range = v.range;
    this.minHz = v.min_hz;
    this.maxHz = v.max_hz;
    this.minQ = v.min_q;
    this.maxQ = v.max_q;
    this.selected = 0;
    this.loaded = true;
  }

  /** The selected band's frequency: its own, else its factory one, else the lowest. */
  frequencyOf(band: number): number {
    return this.bands[band] ?? this.defaultBands[band] ?? this.minHz;
  }

  qualityOf(band: number): number {
    return this.qualities[band] ?? this.defaultQualities[band] ?? 1;
  }

  // ---- actions ----

  moveBand(band: number, position: number) {
    this.selected = band;
    this.#setGain(band, positionToGain(position, this.range));
    this.#send(false);
    this.#bandReadout(band);
  }

  commitBand(band: number, position: number) {
    this.#setGain(band, positionToGain(position, this.range));
    this.#send(true);
  }

  resetBand(band: number) {
    this.selected = band;
    this.#setGain(band, 0);
    this.#send(true);
    this.#bandReadout(band);
  }

  movePreamp(position: number) {
    if (!this.loaded) return;
    this.preamp = positionToGain(position, this.range);
    this.#send(false);
    this.#preampReadout();
  }

  commitPreamp(position: number) {
    if (!this.loaded) return;
    this.preamp = positionToGain(position, this.range);
    this.#send(true);
  }

  resetPreamp() {
    if (!this.loaded) return;
    this.preamp = 0;
    this.#send(true);
    this.#preampReadout();
  }

  moveFrequency(position: number) {
    if (!this.#hasBand()) return;
    const hz = positionToFrequency(position, this.minHz, this.maxHz);
    this.bands = this.#withValue(this.bands, this.selected, hz, (i) => this.frequencyOf(i));
    this.#send(false);
    this.#setReadout(`${this.#deps.text().frequency}: ${frequencyText(hz)} Hz`);
  }

  moveQuality(position: number) {
    if (!this.#hasBand()) return;
    const q = positionToQuality(position, this.minQ, this.maxQ);
    this.qualities = this.#withValue(this.qualities, this.selected, q, (i) => this.qualityOf(i));
    this.#send(false);
    this.#setReadout(`${this.#deps.text().quality}: ${qualityText(q)}`);
  }

  /** Release of the frequency or Q slider. */
  commitParameters() {
    if (!this.#hasBand()) return;
    this.#send(true);
  }

  resetParameters() {
    if (!this.#hasBand()) return;
    const band = this.selected;
    const hz = this.defaultBands[band];
    const q = this.defaultQualities[band];
    if (hz !== undefined) this.bands = this.#withValue(this.bands, band, hz, (i) => this.frequencyOf(i));
    if (q !== undefined) this.qualities = this.#withValue(this.qualities, band, q, (i) => this.qualityOf(i));
    this.#send(true);
    this.#setReadout(this.#deps.text().parametersReset);
  }

  toggleOn() {
    if (!this.loaded) return;
    const value = !this.on;
    this.on = value;
    const t = this.#deps.text();
    this.#setReadout(value ? t.stateOn : t.stateOff);
    if (!this.#deps.inShell) return;
    const serial = ++this.#onSerial;
    this.#deps.invoke<boolean>('eq_on_set', { value }).then(
      (answer) => {
        // A later click has its own answer coming.
        if (serial === this.#onSerial) this.on = answer === true;
      },
      (e) => this.#deps.log('error', `nie mogę przełączyć korektora: ${e}`),
    );
  }

  pickPreset(key: PresetKey) {
    this.menuOpen = false;
    if (!this.loaded) return;
    this.gains = presetGains(key, this.range);
    this.#send(true);
    this.#setReadout(this.#deps.text().presets[key]);
  }

  selectBand(band: number) {
    this.selected = band;
  }

  toggleMenu() {
    this.menuOpen = !this.menuOpen;
  }

  closeMenu() {
    this.menuOpen = false;
  }

  /** Hides the window; the main window hears whether it is shown. */
  async close(): Promise<void> {
    if (!this.#deps.inShell) return;
    try {
      const visible = (await this.#deps.invoke<boolean>('eq_toggle')) === true;
      await this.#deps.emit(EQ_VISIBLE, visible);
    } catch (e) {
      this.#deps.log('error', `nie mogę schować korektora: ${e}`);
    }
  }

  /** Escape: an open menu closes first. */
  escape() {
    if (this.menuOpen) this.menuOpen = false;
    else void this.close();
  }

  // ---- helpers ----

  #hasBand(): boolean {
    return this.loaded && this.selected >= 0 && this.selected < this.gains.length;
  }

  #setGain(band: number, db: number) {
    if (band < 0 || band >= this.gains.length) return;
    const next = this.gains.slice();
    next[band] = db;
    this.gains = next;
  }

  /** A copy of `list` with `value` at `index`, gaps filled the way the page shows them. */
  #withValue(list: number[], index: number, value: number, fill: (i: number) => number): number[] {
    const next = list.slice();
    for (let i = next.length; i < index; i++) next[i] = fill(i);
    next[index] = value;
    return next;
  }

  #bandReadout(band: number) {
    this.#setReadout(`${frequencyText(this.frequencyOf(band))} Hz: ${gainText(this.gains[band] ?? 0)}`);
  }

  #preampReadout() {
    this.#setReadout(`${this.#deps.text().preamp}: ${gainText(this.preamp)}`);
  }

  #setReadout(text: string) {
    this.readout = text;
    this.#cancelReadout?.();
    this.#cancelReadout = this.#deps.later(READOUT_MS, () => {
      this.readout = '';
      this.#cancelReadout = null;
    });
  }

  /** Sends the whole parameter set; `save` also asks for it to be stored. */
  #send(save: boolean) {
    if (!this.#deps.inShell) return;
    this.#pending = {
      preamp: this.preamp,
      bands: this.gains.slice(),
      frequencies: this.bands.slice(),
      qualities: this.qualities.slice(),
    };
    if (save) this.#saveWanted = true;
    this.#flush();
  }

  #flush() {
    if (this.#inFlight >= MAX_IN_FLIGHT || !this.#pending) return;
    const args = this.#pending;
    const save = this.#saveWanted;
    this.#pending = null;
    this.#saveWanted = false;
    this.#inFlight++;
    this.#deps
      .invoke<void>('eq_set', { ...args })
      .catch((e) => this.#deps.log('error', `nie mogę ustawić korektora: ${e}`))
      .finally(() => {
        this.#inFlight--;
        this.#flush();
      });
    // Commands run in the order sent, so the save stores these parameters.
    if (save) {
      this.#deps.invoke<void>('eq_save').catch((e) => this.#deps.log('error', `nie mogę ustawić korektora: ${e}`));
    }
  }

  /** Unanswered `eq_set` calls, and whether newer parameters wait behind them. */
  get backlog(): { inFlight: number; waiting: boolean } {
    return { inFlight: this.#inFlight, waiting: this.#pending !== null };
  }
}
