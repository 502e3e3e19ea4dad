// The main window's side of the screen window's player: local tracks only tell
// the other windows what plays and when it ended; YouTube entries are loaded and
// driven through "tube:command" and followed through "tube:state".
import { log as frameLog, type Level } from '../frame/log';
import { emit, inShell, invoke, listen, pageSettings, type Unlisten } from '../shell';

export const TUBE_COMMAND = 'tube:command';
export const TUBE_STATE = 'tube:state';

export interface TubeState {
  position?: number;
  duration?: number;
  playing?: boolean;
  ended?: boolean;
  error?: string | null;
}

export interface TubeDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  emit(name: string, payload?: unknown): Promise<void>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  log(level: Level, text: string): void;
}

const shellDeps: TubeDeps = { inShell, invoke, emit, listen, log: frameLog };

const QUERY_ID = /[?&]v=([A-Za-z0-9_-]{6,})/;
const shortHost = (() => {
  const yt = (pageSettings.youtube ?? {}) as Record<string, unknown>;
  return typeof yt.shortHost === 'string' && yt.shortHost !== '' ? yt.shortHost : 'youtu.be';
})();
const SHORT_ID = new RegExp(shortHost.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '/([A-Za-z0-9_-]{6,})');

/** The video id of a watch-page or short-link address, or null. */
export function videoId(address: string): string | null {
  const m = QUERY_ID.exec(address) ?? SHORT_ID.exec(address);
  return m ? m[1] : null;
}

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

export class TubeController {
  duration = $state(0);
  position = $state(0);
  playing = $state(false);
  stopped = $state(true);
  title = $state('');

  /** Runs when the player reports the end of the video. */
  onFinished: (() => void) | null = null;

  #deps: TubeDeps;
  #unlisten: Unlisten | null = null;
  #scrubbing = false;
  #lastError: string | null = null;

  constructor(deps: TubeDeps = shellDeps) {
    this.#deps = deps;
  }

  start(): void {
    if (this.#unlisten || !this.#deps.inShell) return;
    this.#unlisten = this.#deps.listen<TubeState>(TUBE_STATE, (s) => this.#report(s));
  }

  dispose(): void {
    this.#unlisten?.();
    this.#unlisten = null;
  }

  async load(address: string, title: string, volume: number): Promise<boolean> {
    const id = videoId(address);
    if (id === null) {
      this.#deps.log('warn', `nie rozumiem adresu filmu: ${address}`);
      return false;
    }
    this.title = title;
    this.duration = 0;
    this.position = 0;
    this.playing = false;
    this.stopped = true;
    this.#lastError = null;
    try {
      if (!this.#deps.inShell) throw 'poza programem';
      await this.#deps.invoke('tube_show');
    } catch (e) {
      this.#deps.log('error', `nie mogę otworzyć okna YouTube: ${e}`);
      return false;
    }
    this.#send({ kind: 'load', video: id, title });
    this.#send({ kind: 'volume', value: clamp01(volume) });
    return true;
  }

  play(): void {
    this.playing = true;
    this.stopped = false;
    this.#send({ kind: 'play' });
  }

  pause(): void {
    this.playing = false;
    this.#send({ kind: 'pause' });
  }

  toggle(): void {
    if (this.playing) this.pause();
    else this.play();
  }

  stop(): void {
    this.playing = false;
    this.stopped = true;
    this.position = 0;
    this.#send({ kind: 'stop' });
  }

  scrub(f: number): void {
    if (this.duration <= 0) return;
    this.#scrubbing = true;
    this.position = clamp01(f) * this.duration;
  }

  seek(f: number): void {
    this.#scrubbing = false;
    if (this.duration <= 0) return;
    this.position = clamp01(f) * this.duration;
    this.#send({ kind: 'seek', seconds: this.position });
  }

  setVolume(v: number): void {
    this.#send({ kind: 'volume', value: clamp01(v) });
  }

  async close(): Promise<void> {
    this.playing = false;
    this.stopped = true;
    this.position = 0;
    this.duration = 0;
    this.#send({ kind: 'stop' });
    if (!this.#deps.inShell) return;
    try {
      await this.#deps.invoke('tube_hide');
    } catch (e) {
      this.#deps.log('error', `nie mogę schować okna YouTube: ${e}`);
    }
  }

  /** Shows a local track's cover in the screen window. */
  showCover(path: string, title: string): void {
    this.#emit({ kind: 'cover', path, title }, 'nie mogę pokazać okładki');
  }

  /** A local track ended: the turntable returns its arm. */
  announceLocalEnd(): void {
    this.#emit({ kind: 'local-end' }, 'nie mogę odstawić ramienia gramofonu');
  }

  #report(s: TubeState) {
    if (!s || typeof s !== 'object') return;
    const error = typeof s.error === 'string' && s.error !== '' ? s.error : null;
    if (error === null) this.#lastError = null;
    else if (error !== this.#lastError) {
      this.#lastError = error;
      this.#deps.log('warn', `odtwarzacz YouTube: ${error}`);
    }
    if (typeof s.duration === 'number' && s.duration > 0) this.duration = s.duration;
    if (!this.#scrubbing && typeof s.position === 'number' && Number.isFinite(s.position)) this.position = s.position;
    this.playing = s.playing === true;
    if (this.playing) this.stopped = false;
    if (s.ended === true) {
      this.playing = false;
      this.stopped = true;
      this.position = 0;
      this.onFinished?.();
    }
  }

  #send(payload: Record<string, unknown>) {
    this.#emit(payload, 'nie mogę wysłać polecenia do YouTube');
  }

  #emit(payload: Record<string, unknown>, failure: string) {
    if (!this.#deps.inShell) return;
    this.#deps.emit(TUBE_COMMAND, payload).catch((e) => this.#deps.log('error', `${failure}: ${e}`));
  }
}

/**
 * Shows the screen window, or stops its player and hides it when it is shown:
 * the screen entry of the program menu.
 */
export async function toggleScreen(deps: TubeDeps = shellDeps): Promise<void> {
  if (!deps.inShell) return;
  try {
    if (await deps.invoke<boolean>('tube_visible')) {
      await deps.emit(TUBE_COMMAND, { kind: 'stop' });
      await deps.invoke('tube_hide');
    } else {
      await deps.invoke('tube_show');
    }
  } catch (e) {
    deps.log('error', `nie mogę przełączyć ekranu: ${e}`);
  }
}

/**
 * Reads a YouTube playlist through the screen window's player, without an
 * account: the player host then hands its items to the queue.
 */
export async function readPlaylistInPlayer(list: string, title: string, deps: TubeDeps = shellDeps): Promise<void> {
  if (!deps.inShell) return;
  try {
    await deps.invoke('youtube_progress', { active: true, stage: 'waiting', done: 0, total: 0 });
    await deps.invoke('tube_show');
    await deps.emit(TUBE_COMMAND, { kind: 'playlist', list, title });
  } catch (e) {
    await deps.invoke('youtube_progress', { active: false, stage: '', done: 0, total: 0 }).catch(() => {});
    deps.log('error', `nie mogę odczytać playlisty w odtwarzaczu: ${e}`);
  }
}
