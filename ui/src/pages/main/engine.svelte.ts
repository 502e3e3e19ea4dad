// The main window's view of the audio engine. The engine emits no events: this
// polls its state, and its spectrum or waveform while a visualisation is shown.
import { log as frameLog, type Level } from '../../frame/log';
import { inShell, invoke } from '../../shell';

export interface Snapshot {
  position: number;
  duration: number;
  playing: boolean;
  finished: boolean;
  volume: number;
  balance: number;
  sample_rate: number;
  source_rate: number;
  channels: number;
  underruns: number;
  transparent: boolean;
  /** Why the engine closed the track on its own (an output device that kept failing). */
  error?: string | null;
}

export interface TrackInfo {
  codec: string;
  sample_rate: number;
  channels: number;
  bits_per_sample: number | null;
  duration_seconds: number;
  total_frames: number;
}

export interface EngineDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  log(level: Level, text: string): void;
  now(): number;
}

const shellDeps: EngineDeps = { inShell, invoke, log: frameLog, now: () => performance.now() };

export const STATE_POLL_MS = 100;
export const ANALYSIS_POLL_MS = 33;
export const HOLD_MS = 300;

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

export class EngineClient {
  duration = $state(0);
  position = $state(0);
  playing = $state(false);
  stopped = $state(true);
  volume = $state(1);
  balance = $state(0.5);
  info = $state.raw<TrackInfo | null>(null);
  underruns = $state(0);
  transparent = $state(false);
  /**
   * The last analysis answers. Not reactive: they change thirty times a second and
   * go to `onAnalysis` instead, which the visualiser draws from directly.
   */
  spectrum: number[] = [];
  wave: number[] = [];
  listening = $state(false);
  loaded = $state(false);
  /** Why the last load failed: the file, or the output device (null after one that opened). */
  loadFailure: 'file' | 'output' | null = null;

  /** Poll the waveform instead of the spectrum. */
  scopeMode = false;
  /** Each analysis answer, and an empty list when the analysis stops. */
  onAnalysis: ((values: number[], scope: boolean) => void) | null = null;
  /** Runs once when the engine reports the current track finished (not while another one loads). */
  onFinished: (() => void) | null = null;
  /** Runs once when the engine closed the current track on its own, with its reason. */
  onFailed: ((error: string) => void) | null = null;

  #deps: EngineDeps;
  #finishedHandled = false;
  #scrubbing = false;
  #holdUntil = 0;
  #visualisationActive = false;
  #generation = 0;
  #stateTimer: ReturnType<typeof setInterval> | null = null;
  #stateOpen = false;
  #stateRun = 0;
  #analysisTimer: ReturnType<typeof setInterval> | null = null;
  #analysisOpen = false;
  #loadSeq = 0;

  constructor(deps: EngineDeps = shellDeps) {
    this.#deps = deps;
  }

  get scrubbing(): boolean {
    return this.#scrubbing;
  }

  /** Takes the engine's volume and balance once. */
  async adopt(): Promise<void> {
    if (!this.#deps.inShell) return;
    try {
      const s = await this.#deps.invoke<Snapshot>('audio_state');
      this.volume = clamp01(num(s?.volume, this.volume));
      this.balance = clamp01(num(s?.balance, this.balance));
    } catch (e) {
      this.#deps.log('error', `audio_state nie powiodło się: ${e}`);
    }
  }

  async load(path: string): Promise<boolean> {
    const d = this.#deps;
    if (!d.inShell) {
      d.log('error', 'silnik audio działa tylko w oknie programu');
      return false;
    }
    const seq = ++this.#loadSeq;
    // The open track is being left: an end it reports from now on is not acted on.
    this.#finishedHandled = true;
    this.loadFailure = null;
    let info: TrackInfo;
    try {
      info = await d.invoke<TrackInfo>('audio_load', { path });
    } catch (e) {
      if (seq !== this.#loadSeq) return false;
      // A failed load leaves no track open in the engine.
      this.loaded = false;
      this.info = null;
      this.duration = 0;
      this.position = 0;
      this.playing = false;
      this.stopped = true;
      d.log('error', `nie udało się wczytać utworu: ${e}`);
      // The answer is only a text; the engine's state tells when the output device,
      // not the file, was at fault.
      let output = false;
      try {
        const s = await d.invoke<Snapshot>('audio_state');
        output = typeof s?.error === 'string' && s.error !== '';
      } catch {
        // Unknown: taken for the file, as before the state could tell.
      }
      if (seq === this.#loadSeq) this.loadFailure = output ? 'output' : 'file';
      return false;
    }
    if (seq !== this.#loadSeq) return false;
    this.info = info;
    this.duration = Math.max(0, num(info?.duration_seconds, 0));
    this.position = 0;
    this.playing = false;
    this.stopped = true;
    this.loaded = true;
    this.#finishedHandled = false;
    const bits = info?.bits_per_sample != null ? `${info.bits_per_sample} bit, ` : '';
    d.log('info', `otwarto: ${info?.codec}, ${bits}${info?.sample_rate} Hz, ${info?.channels} kan.`);
    this.#fire('audio_set_volume', { value: this.volume });
    this.#fire('audio_set_balance', { value: this.balance });
    this.#startStatePoll();
    return true;
  }

  play(): void {
    if (!this.loaded || this.playing) return;
    this.playing = true;
    this.stopped = false;
    this.#finishedHandled = false;
    this.#hold();
    this.#fire('audio_play');
  }

  pause(): void {
    if (!this.playing) return;
    this.playing = false;
    this.#hold();
    this.#fire('audio_pause');
  }

  toggle(): void {
    if (this.playing) this.pause();
    else this.play();
  }

  stop(): void {
    if (!this.loaded) return;
    this.playing = false;
    this.stopped = true;
    this.position = 0;
    this.#hold();
    this.#fire('audio_stop');
  }

  scrub(v: number): void {
    if (this.duration <= 0) return;
    this.#scrubbing = true;
    this.position = clamp01(v) * this.duration;
  }

  seek(v: number): void {
    this.#scrubbing = false;
    if (!this.loaded || this.duration <= 0) return;
    this.position = clamp01(v) * this.duration;
    this.stopped = false;
    this.#hold();
    this.#fire('audio_seek', { seconds: this.position });
  }

  setVolume(v: number): void {
    this.volume = clamp01(v);
    this.#fire('audio_set_volume', { value: this.volume });
  }

  setBalance(v: number): void {
    this.balance = clamp01(v);
    this.#fire('audio_set_balance', { value: this.balance });
  }

  /** Captures the device output for the visualisation. */
  async listen(): Promise<boolean> {
    try {
      if (!this.#deps.inShell) throw 'silnik audio działa tylko w oknie programu';
      await this.#deps.invoke('audio_listen');
    } catch (e) {
      this.listening = false;
      this.#deps.log('warn', `podsłuch wyjścia niedostępny: ${e}`);
      return false;
    }
    this.listening = true;
    this.#startStatePoll();
    return true;
  }

  unlisten(): void {
    if (!this.listening) return;
    this.listening = false;
    this.#fire('audio_unlisten');
  }

  setVisualizationActive(on: boolean): void {
    if (on === this.#visualisationActive) return;
    this.#visualisationActive = on;
    if (on) this.#startAnalysis();
    else this.#stopAnalysis();
  }

  dispose(): void {
    this.#stopStatePoll();
    this.#stopAnalysis();
  }

  // ---- state poll ----

  #startStatePoll() {
    if (this.#stateTimer !== null) return;
    const run = ++this.#stateRun;
    this.#stateTimer = setInterval(() => void this.#pollState(run), STATE_POLL_MS);
  }

  #stopStatePoll() {
    if (this.#stateTimer !== null) clearInterval(this.#stateTimer);
    this.#stateTimer = null;
    this.#stateRun++;
  }

  async #pollState(run: number) {
    // One request at a time: a slow answer never piles up polls behind it.
    if (this.#stateOpen) return;
    this.#stateOpen = true;
    let s: Snapshot;
    try {
      s = await this.#deps.invoke<Snapshot>('audio_state');
    } catch (e) {
      if (run === this.#stateRun) {
        this.#stopStatePoll();
        this.#stopAnalysis();
        this.#deps.log('error', `utracono kontakt z silnikiem audio: ${e}`);
      }
      return;
    } finally {
      this.#stateOpen = false;
    }
    if (run !== this.#stateRun || !s || typeof s !== 'object') return;
    this.underruns = num(s.underruns, this.underruns);
    this.transparent = s.transparent === true;
    // With no track open (a failed load, or only capturing) the engine still reports
    // the last track's length and place: they are not this display's.
    if (!this.loaded) return;
    if (typeof s.error === 'string' && s.error !== '') {
      // As after a failed load: no track is open in the engine any more.
      this.#finishedHandled = true;
      this.loaded = false;
      this.info = null;
      this.duration = 0;
      this.position = 0;
      this.playing = false;
      this.stopped = true;
      this.#deps.log('error', `odtwarzanie przerwane: ${s.error}`);
      this.onFailed?.(s.error);
      return;
    }
    if (num(s.duration, 0) > 0) this.duration = s.duration;
    if (this.#deps.now() < this.#holdUntil) return;
    if (s.finished === true) {
      if (this.#finishedHandled) return;
      this.#finishedHandled = true;
      this.playing = false;
      this.stopped = true;
      this.position = 0;
      this.#hold();
      this.#fire('audio_stop');
      this.onFinished?.();
      return;
    }
    this.playing = s.playing === true;
    if (!this.#scrubbing) this.position = Math.max(0, num(s.position, this.position));
  }

  // ---- analysis poll ----

  #startAnalysis() {
    if (this.#analysisTimer !== null) return;
    this.#analysisTimer = setInterval(() => void this.#pollAnalysis(), ANALYSIS_POLL_MS);
    void this.#pollAnalysis();
  }

  #stopAnalysis() {
    if (this.#analysisTimer !== null) clearInterval(this.#analysisTimer);
    this.#analysisTimer = null;
    this.#generation++;
    if (this.spectrum.length > 0) {
      this.spectrum = [];
      this.onAnalysis?.([], false);
    }
    if (this.wave.length > 0) {
      this.wave = [];
      this.onAnalysis?.([], true);
    }
  }

  async #pollAnalysis() {
    if (!this.#visualisationActive || this.#analysisOpen || this.#analysisTimer === null) return;
    const generation = this.#generation;
    const scope = this.scopeMode;
    this.#analysisOpen = true;
    let values: number[];
    try {
      values = await this.#deps.invoke<number[]>(scope ? 'audio_waveform' : 'audio_spectrum');
    } catch (e) {
      this.#analysisOpen = false;
      if (!this.#visualisationActive || generation !== this.#generation) return;
      this.#stopAnalysis();
      this.#deps.log('error', `wizualizacja zamilkła: ${e}`);
      return;
    }
    this.#analysisOpen = false;
    if (!this.#visualisationActive || generation !== this.#generation) return;
    const list = Array.isArray(values) ? values : [];
    if (scope) this.wave = list;
    else this.spectrum = list;
    this.onAnalysis?.(list, scope);
  }

  #hold() {
    this.#holdUntil = this.#deps.now() + HOLD_MS;
  }

  /** Commands whose answer is not needed: a failure is only logged. */
  #fire(cmd: string, args?: Record<string, unknown>) {
    if (!this.#deps.inShell) return;
    this.#deps.invoke(cmd, args).catch((e) => this.#deps.log('error', `${cmd} nie powiodło się: ${e}`));
  }
}
