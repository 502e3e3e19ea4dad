// The main window's page state and actions: it starts what the queue announces,
// moves on when a track ends, and carries the settings, notices and switches.
import { log as frameLog, type Level } from '../../frame/log';
import { language, type Dictionary } from '../../i18n';
import { isYoutube, PLAYLIST_PLAY, PLAYLIST_VISIBLE, QueueStore, type Entry } from '../../queue/store.svelte';
import { formatTime } from '../../queue/time';
import { currentWindow, inShell, invoke, listen, type Unlisten } from '../../shell';
import { TubeController } from '../../tube/controller.svelte';
import { EngineClient } from './engine.svelte';
import {
  balanceNotice,
  checkCut,
  clampGrip,
  MODES,
  modeAt,
  nextMode,
  volumeNotice,
  type Mode,
} from './logic';

export interface Restored {
  countdown: boolean;
  shuffle: boolean;
  repeat: boolean;
  visual: number;
  peaks: boolean;
  echo: boolean;
  falloff: number;
  grip: number;
  round: boolean;
  lang: string;
}

export interface PlayerDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  log(level: Level, text: string): void;
  sleep(ms: number): Promise<void>;
  closeWindow(): Promise<void>;
  text(): Dictionary;
}

const shellDeps: PlayerDeps = {
  inShell,
  invoke,
  listen,
  log: frameLog,
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  closeWindow: () => currentWindow.close(),
  text: () => language.t,
};

export const NOTICE_MS = 1200;
export const UNSUPPORTED_MS = 3500;
export const HUNG_MS = 5000;
export const INSTALLED_MS = 4000;

const SNAPSHOT_TRIES = 100;
const SNAPSHOT_SPACING_MS = 30;

/** A notice follows the language it is shown in. */
type Notice = (t: Dictionary) => string;

export interface CutDialogState {
  end: number;
  endText: string;
  error: string | null;
  busy: boolean;
}

export class MainPlayer {
  readonly engine: EngineClient;
  readonly tube: TubeController;
  readonly queue: QueueStore;

  playlistVisible = $state(false);
  eqVisible = $state(false);
  countdown = $state(false);
  shuffle = $state(false);
  repeat = $state(false);
  mode = $state<Mode>('bars');
  peaks = $state(true);
  echo = $state(true);
  falloff = $state(1);
  grip = $state(100);
  round = $state(false);
  notice = $state.raw<Notice | null>(null);
  youtube = $state(false);
  cut = $state<CutDialogState | null>(null);

  #deps: PlayerDeps;
  #noticeTimer: ReturnType<typeof setTimeout> | null = null;
  #subscriptions: Unlisten[] = [];
  #playSeq = 0;
  /** The play serial at which the page itself asked for another entry (Next, Previous). */
  #leftAt: number | null = null;
  #visualisation = false;

  constructor(deps: PlayerDeps = shellDeps, engine?: EngineClient, tube?: TubeController, queue?: QueueStore) {
    this.#deps = deps;
    this.engine = engine ?? new EngineClient();
    this.tube = tube ?? new TubeController();
    this.queue = queue ?? new QueueStore();
    this.engine.onFinished = () => this.#finished(false);
    this.engine.onFailed = () => this.showNotice((t) => t.player.outputFailed, UNSUPPORTED_MS);
    this.tube.onFinished = () => this.#finished(true);
  }

  /** The end of the local track or of the video: the queue moves on. */
  #finished(video: boolean) {
    // A late end of the source left behind (a local track under a video, or back).
    if (video !== this.youtube) return;
    if (!video) this.tube.announceLocalEnd();
    // The user's own step has already moved the queue: this end must not move it again.
    if (this.#leftAt === this.#playSeq) {
      this.#leftAt = null;
      return;
    }
    void this.queue.next();
  }

  // ---- what the display shows ----

  get position(): number {
    return this.youtube ? this.tube.position : this.engine.position;
  }
  get duration(): number {
    return this.youtube ? this.tube.duration : this.engine.duration;
  }
  get playing(): boolean {
    return this.youtube ? this.tube.playing : this.engine.playing;
  }
  get stopped(): boolean {
    return this.youtube ? this.tube.stopped : this.engine.stopped;
  }
  get paused(): boolean {
    return !this.playing && !this.stopped;
  }

  /**
   * The entry the display names: the queue's current one; before anything was
   * chosen, the first queued entry, which the play button starts.
   */
  get shownEntry(): Entry | null {
    const q = this.queue;
    if (q.currentEntry) return q.currentEntry;
    return this.#idle && q.current === null ? (q.entries[0] ?? null) : null;
  }

  /** The length the display shows: the loaded track's, or the waiting entry's. */
  get total(): number {
    if (!this.#idle) return this.duration;
    const cued = this.queue.current === null ? this.queue.entries[0] : null;
    return cued?.duration ?? 0;
  }

  get #idle(): boolean {
    return !this.youtube && !this.engine.loaded;
  }

  clockText(): string {
    if (!this.countdown) return formatTime(this.position);
    return this.duration > 0 ? `-${formatTime(Math.max(this.duration - this.position, 0))}` : '--:--';
  }

  /** Analysis polling is wanted while something plays. */
  get visualisationActive(): boolean {
    return this.youtube ? this.tube.playing && this.engine.listening : this.engine.playing;
  }

  // ---- start ----

  async start(): Promise<void> {
    const d = this.#deps;
    if (!d.inShell || this.#subscriptions.length > 0) return;
    this.tube.start();
    const on = <T>(name: string, handler: (p: T) => void) => this.#subscriptions.push(d.listen<T>(name, handler));
    on<Entry>(PLAYLIST_PLAY, (entry) => void this.playEntry(entry));
    on<Restored>('settings:restored', (r) => this.applySettings(r));
    on<number>('settings:grip', (g) => (this.grip = clampGrip(g)));
    on<boolean>('settings:thumb', (round) => (this.round = round === true));
    on<unknown>('tube:hung', () => this.showNotice((t) => t.player.screenHung, HUNG_MS));
    on<{ id?: string; name?: string }>('plugins:installed', (p) =>
      this.showNotice((t) => t.player.installed(String(p?.name ?? p?.id ?? '')), INSTALLED_MS),
    );
    on<unknown>('playlist:rejected', () => this.showNotice((t) => t.player.unsupported, UNSUPPORTED_MS));
    on<unknown>('state:too-large', () => this.showNotice((t) => t.player.stateTooLarge, UNSUPPORTED_MS));
    on<boolean>(PLAYLIST_VISIBLE, (v) => (this.playlistVisible = v === true));
    on<boolean>('eq:visible', (v) => (this.eqVisible = v === true));

    // Each request on its own: one the back end cannot answer leaves the others read.
    const FAILED = Symbol('failed');
    const read = async <T>(cmd: string): Promise<T | typeof FAILED> => {
      try {
        return await d.invoke<T>(cmd);
      } catch (e) {
        d.log('error', `nie mogę odczytać ustawień: ${e}`);
        return FAILED;
      }
    };
    let restored: Restored | null | typeof FAILED = null;
    for (let i = 0; i < SNAPSHOT_TRIES && restored == null; i++) {
      restored = await read<Restored | null>('settings_snapshot');
      if (restored == null && i + 1 < SNAPSHOT_TRIES) await d.sleep(SNAPSHOT_SPACING_MS);
    }
    if (restored == null) d.log('warn', 'ustawienia nie doczekały się wczytania stanu');
    else if (restored !== FAILED) this.applySettings(restored);
    this.playlistVisible = (await read<boolean>('playlist_visible')) === true;
    this.eqVisible = (await read<boolean>('eq_visible')) === true;

    await this.engine.adopt();
    await this.queue.start();
    const entry = this.queue.currentEntry;
    if (entry && !isYoutube(entry)) {
      const seq = ++this.#playSeq;
      await this.engine.load(entry.path);
      if (seq === this.#playSeq) this.tube.showCover(entry.path, entry.title);
    }
  }

  dispose(): void {
    for (const unlisten of this.#subscriptions.splice(0)) unlisten();
    this.queue.dispose();
    this.tube.dispose();
    this.engine.dispose();
    if (this.#noticeTimer) clearTimeout(this.#noticeTimer);
  }

  applySettings(r: Partial<Restored> | null | undefined): void {
    if (!r || typeof r !== 'object') return;
    this.countdown = r.countdown === true;
    this.shuffle = r.shuffle === true;
    this.repeat = r.repeat === true;
    this.mode = modeAt(r.visual);
    this.engine.scopeMode = this.mode === 'scope';
    this.peaks = r.peaks !== false;
    this.echo = r.echo !== false;
    this.falloff = typeof r.falloff === 'number' ? r.falloff : 1;
    this.grip = clampGrip(r.grip);
    this.round = r.round === true;
  }

  // ---- playing queue entries ----

  async playEntry(entry: Entry): Promise<void> {
    if (!entry || typeof entry.path !== 'string') return;
    const seq = ++this.#playSeq;
    const title = String(entry.title ?? '');
    if (isYoutube(entry)) {
      this.engine.stop();
      this.youtube = true;
      const ok = await this.tube.load(entry.path, title, this.engine.volume);
      if (!ok || seq !== this.#playSeq) return;
      await this.engine.listen();
      if (seq !== this.#playSeq) return;
      this.tube.play();
      this.#deps.log('info', `odtwarzanie z YouTube: ${title}`);
      return;
    }
    if (this.youtube) {
      this.youtube = false;
      this.engine.unlisten();
      void this.tube.close();
    }
    const ok = await this.engine.load(entry.path);
    if (seq !== this.#playSeq) return;
    if (!ok) {
      this.engine.stop();
      const output = this.engine.loadFailure === 'output';
      this.showNotice((t) => (output ? t.player.outputFailed : t.player.unsupported), UNSUPPORTED_MS);
      return;
    }
    if (!(this.engine.duration > 0)) return;
    this.tube.showCover(entry.path, title);
    this.engine.play();
    this.#deps.log('info', `odtwarzanie: ${title}`);
  }

  // ---- transport ----

  previous(): void {
    this.#leftAt = this.#playSeq;
    void this.queue.previous();
  }

  next(): void {
    this.#leftAt = this.#playSeq;
    void this.queue.next();
  }

  play(): void {
    if (this.youtube) this.tube.play();
    else if (this.engine.loaded) this.engine.play();
    else if (this.queue.entries.length > 0) void this.queue.select(this.queue.current ?? 0);
  }

  pause(): void {
    if (this.youtube) this.tube.toggle();
    else this.engine.toggle();
  }

  stop(): void {
    if (this.youtube) this.tube.stop();
    else this.engine.stop();
  }

  scrub(v: number): void {
    if (this.youtube) this.tube.scrub(v);
    else this.engine.scrub(v);
  }

  seek(v: number): void {
    if (this.youtube) this.tube.seek(v);
    else this.engine.seek(v);
  }

  setVolume(v: number): void {
    this.engine.setVolume(v);
    this.tube.setVolume(v);
    const volume = this.engine.volume;
    this.showNotice((t) => volumeNotice(t.player, volume));
  }

  setBalance(v: number): void {
    this.engine.setBalance(v);
    const balance = this.engine.balance;
    this.showNotice((t) => balanceNotice(t.player, balance));
  }

  // ---- switches ----

  toggleShuffle(): void {
    this.shuffle = !this.shuffle;
    this.#sendModes();
  }

  toggleRepeat(): void {
    this.repeat = !this.repeat;
    this.#sendModes();
  }

  toggleCountdown(): void {
    this.countdown = !this.countdown;
    this.#send('set_clock_countdown', { value: this.countdown }, 'nie mogę zapisać trybu zegara');
  }

  cycleMode(): void {
    this.mode = nextMode(this.mode);
    this.engine.scopeMode = this.mode === 'scope';
    this.#send('set_visualiser_mode', { value: MODES.indexOf(this.mode) }, 'nie mogę zapisać rodzaju wizualizacji');
  }

  async toggleEqualizer(): Promise<void> {
    if (!this.#deps.inShell) return;
    try {
      this.eqVisible = (await this.#deps.invoke<boolean>('eq_toggle')) === true;
    } catch (e) {
      this.#deps.log('error', `nie mogę przełączyć korektora: ${e}`);
    }
  }

  async togglePlaylist(): Promise<void> {
    if (!this.#deps.inShell) return;
    try {
      this.playlistVisible = (await this.#deps.invoke<boolean>('playlist_toggle')) === true;
    } catch (e) {
      this.#deps.log('error', `nie mogę przełączyć listy: ${e}`);
    }
  }

  /** Keeps the engine's analysis polling and the back end's flag in step with playback. */
  syncVisualisation(active: boolean): void {
    if (active === this.#visualisation) return;
    this.#visualisation = active;
    this.engine.setVisualizationActive(active);
    this.#send('visualisation_active_set', { value: active }, 'nie mogę przekazać stanu wizualizacji');
  }

  // ---- notices ----

  showNotice(notice: Notice, ms = NOTICE_MS): void {
    if (this.#noticeTimer) clearTimeout(this.#noticeTimer);
    this.notice = notice;
    this.#noticeTimer = setTimeout(() => {
      this.#noticeTimer = null;
      this.notice = null;
    }, ms);
  }

  noticeText(): string {
    return this.notice ? this.notice(this.#deps.text()) : '';
  }

  // ---- cut dialog ----

  openCut(): void {
    if (this.youtube || !(this.duration > 0)) return;
    const end = this.position > 1 ? this.position : this.duration;
    this.cut = { end, endText: formatTime(end), error: null, busy: false };
  }

  closeCut(): void {
    if (this.cut && !this.cut.busy) this.cut = null;
  }

  clearCutError(): void {
    if (this.cut) this.cut.error = null;
  }

  async confirmCut(startText: string, endText: string): Promise<void> {
    const cut = this.cut;
    if (!cut || cut.busy) return;
    const t = this.#deps.text().player;
    const check = checkCut(startText, endText, cut.endText, cut.end, this.duration);
    if (!check.ok) {
      cut.error = t[check.error];
      return;
    }
    if (this.youtube || !this.#deps.inShell) {
      cut.error = t.cutFailed;
      return;
    }
    cut.busy = true;
    cut.error = null;
    try {
      await this.#deps.invoke('playlist_cut', { start: check.start, end: check.end });
    } catch (e) {
      this.#deps.log('warn', `nie mogę wyciąć fragmentu: ${e}`);
      cut.busy = false;
      if (this.cut === cut) cut.error = this.#deps.text().player.cutFailed;
      return;
    }
    cut.busy = false;
    if (this.cut === cut) this.cut = null;
    this.showNotice((tt) => tt.player.cutDone);
  }

  // ---- keyboard ----

  /** Window shortcuts; answers whether the key was taken. Keys go to the cut dialog while it is open. */
  key(e: Pick<KeyboardEvent, 'code' | 'key' | 'altKey' | 'ctrlKey' | 'metaKey'>): boolean {
    if (this.cut) return false;
    if (e.altKey && e.code === 'KeyE') {
      void this.togglePlaylist();
      return true;
    }
    if (e.altKey && e.code === 'KeyG') {
      void this.toggleEqualizer();
      return true;
    }
    if (e.key === 'Escape' || ((e.ctrlKey || e.metaKey) && e.code === 'KeyQ')) {
      if (this.#deps.inShell) this.#deps.closeWindow().catch((err) => this.#deps.log('error', `close nie powiodło się: ${err}`));
      return true;
    }
    return false;
  }

  #sendModes() {
    this.#send('set_playback_modes', { shuffle: this.shuffle, repeat: this.repeat }, 'nie mogę zapisać trybów odtwarzania');
  }

  #send(cmd: string, args: Record<string, unknown>, failure: string) {
    if (!this.#deps.inShell) return;
    this.#deps.invoke(cmd, args).catch((e) => this.#deps.log('error', `${failure}: ${e}`));
  }
}
