// The screen window's side of the embedded player: the player page runs in a
// frame from the player bridge; this object holds messages back until the page
// is ready, takes only the page's own messages, reports the player's state to the
// other windows, hands videos that refuse embedding to the video-site window, and
// reads playlists through the player for the queue.
import { log as frameLog, type Level } from '../frame/log';
import { language } from '../i18n';
import type { Dictionary } from '../i18n/text';
import { isYoutube, PLAYLIST_CHANGED, type View } from '../queue/store.svelte';
import { emit, inShell, invoke, listen, pageSettings, type Unlisten } from '../shell';
import { TUBE_COMMAND, TUBE_STATE, videoId } from './controller.svelte';

type ScreenText = Dictionary['screen'];
export type Problem = ((t: ScreenText) => string) | null;

export const ADOPT_BATCH = 6;
export const OEMBED_TIMEOUT_MS = 10_000;
const VIDEO_ID = /^[A-Za-z0-9_-]{6,}$/;

export interface FetchReply {
  ok: boolean;
  json(): Promise<unknown>;
}

export interface HostDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  emit(name: string, payload?: unknown): Promise<void>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  log(level: Level, text: string): void;
  fetch(url: string, init?: { signal?: AbortSignal }): Promise<FetchReply>;
  text(): ScreenText;
  oembedHost: string;
  shortHost: string;
}

const youtubeSettings = (pageSettings.youtube ?? {}) as Record<string, unknown>;
const setting = (key: string, fallback: string) =>
  typeof youtubeSettings[key] === 'string' ? (youtubeSettings[key] as string) : fallback;

export const shellDeps: HostDeps = {
  inShell,
  invoke,
  emit,
  listen,
  log: frameLog,
  fetch: (url, init) => globalThis.fetch(url, init),
  text: () => language.t.screen,
  oembedHost: setting('oembedHost', 'https://www.youtube.com'),
  shortHost: setting('shortHost', 'youtu.be'),
};

/** The problem text of a player error code. */
export function problemOf(code: unknown): Problem {
  const n = typeof code === 'number' && Number.isFinite(code) ? code : 0;
  switch (n) {
    case 2:
      return (t) => t.badId;
    case 5:
      return (t) => t.noEmbed;
    case 100:
      return (t) => t.gone;
    case 101:
    case 150:
      return (t) => t.blocked;
    default:
      return (t) => t.error(String(n));
  }
}

/** The page's window as far as the host uses it. */
export interface Target {
  postMessage(message: unknown, targetOrigin: string): void;
}

export interface Incoming {
  source: unknown;
  origin: string;
  data: unknown;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const NO_API: Problem = (t) => t.noApi;

export class PlayerHostState {
  /** The player page's address; null until the bridge answered. */
  address = $state<string | null>(null);
  mode = $state<'tube' | 'local'>('tube');
  title = $state('');
  problem = $state<Problem>(null);
  playing = $state(false);
  ended = $state(false);
  /** Changes whenever the player page has to be loaded anew (its frame is made again). */
  generation = $state(0);

  #deps: HostDeps;
  #origin = '';
  #target: Target | null = null;
  #ready = $state(false);
  #queue: Array<[string, unknown]> = [];
  /** The video last loaded into the player; empty before the first load. */
  #current = $state('');
  /** That video is what the player holds for the stage: not stopped, its entry not gone. */
  #loaded = $state(false);
  #handed = '';
  #unlisten: Unlisten[] = [];
  /**
   * Changes with every list read asked, every load and every player failure: a read
   * hands its list over only while nothing of the kind happened since it began.
   */
  #reads = 0;
  /** The list of the read asked last, until its ids come; null when none waits. */
  #asked: string | null = null;
  /** The read whose progress shows: from its asking to its end. */
  #open: number | null = null;
  /** The page could not fetch the player API and no player has been ready since. */
  #apiDown = $state(false);
  /** After such a failure, the next load loads the player page again (once per failure). */
  #retryDue = false;

  constructor(deps: HostDeps = shellDeps) {
    this.#deps = deps;
  }

  get ready(): boolean {
    return this.#ready;
  }
  /** The video the stage shows: empty while none is loaded, after a stop and without a player. */
  get video(): string {
    return this.#loaded && this.#ready ? this.#current : '';
  }
  get queued(): ReadonlyArray<[string, unknown]> {
    return this.#queue;
  }
  get problemText(): string {
    // Nothing can play until a player is ready: a load does not make the reason go away.
    const problem = this.#apiDown && !this.#ready ? NO_API : this.problem;
    return problem ? problem(this.#deps.text()) : '';
  }

  /** Asks the bridge's address and follows "tube:command" and the queue. */
  async start(): Promise<void> {
    const d = this.#deps;
    if (!d.inShell || this.#unlisten.length > 0) return;
    this.#unlisten = [
      d.listen<unknown>(TUBE_COMMAND, (p) => this.command(p)),
      d.listen<View>(PLAYLIST_CHANGED, (v) => this.queueChanged(v)),
    ];
    try {
      this.setAddress(await d.invoke<string>('youtube_player_url'));
    } catch (e) {
      d.log('error', `youtube_player_url nie powiodło się: ${e}`);
    }
  }

  dispose(): void {
    for (const off of this.#unlisten.splice(0)) off();
  }

  setAddress(address: unknown): void {
    if (typeof address !== 'string') return;
    try {
      this.#origin = new URL(address).origin;
      this.address = address;
    } catch {
      this.#deps.log('error', `zły adres odtwarzacza YouTube: ${address}`);
    }
  }

  /** The frame's window, once it exists (null while it has none). */
  attach(target: Target | null): void {
    this.#target = target;
  }

  post(kind: string, value?: unknown): void {
    if (!this.#ready || !this.#target || !this.#origin) {
      this.#queue.push([kind, value]);
      return;
    }
    this.#target.postMessage({ source: 'quelp', kind, value }, this.#origin);
  }

  /** A message event of the screen page; only the player page's own count. */
  message(e: Incoming): void {
    if (!this.#target || e.source !== this.#target || e.origin !== this.#origin) return;
    const m = e.data as Record<string, unknown> | null;
    if (!m || typeof m !== 'object' || m.source !== 'quelp-youtube' || typeof m.kind !== 'string') return;
    const d = this.#deps;
    switch (m.kind) {
      case 'ready': {
        this.#ready = true;
        if (this.#apiDown) {
          this.#apiDown = false;
          if (this.problem === NO_API) this.problem = null;
        }
        for (const [kind, value] of this.#queue.splice(0)) this.post(kind, value);
        break;
      }
      case 'error': {
        const code = num(m.code);
        this.problem = problemOf(code);
        // A list read under way fails with the player: it ends here and hands nothing over.
        this.#endReads();
        this.#progressOff();
        d.log('warn', `odtwarzacz YouTube zgłasza błąd ${code}`);
        if ((code === 101 || code === 150) && this.#current !== '' && this.#current !== this.#handed) {
          this.#handed = this.#current;
          d.invoke('youtube_watch', { video: this.#current }).catch((err) =>
            d.log('error', `nie mogę otworzyć filmu na YouTube: ${err}`),
          );
        }
        break;
      }
      case 'api-error':
        this.problem = NO_API;
        this.#apiDown = true;
        this.#retryDue = true;
        this.#progressOff();
        this.#dropStale();
        break;
      case 'playlist': {
        // Only the ids of the read that still waits for them: a list the page had read
        // before a later read, load or failure is not handed over.
        const list = this.#asked;
        if (list === null || m.list !== list) return;
        this.#asked = null;
        void this.adopt(list, Array.isArray(m.ids) ? m.ids : []);
        break;
      }
      case 'state': {
        if (this.#current !== '' && this.#current === this.#handed) return;
        this.playing = m.playing === true;
        this.ended = m.ended === true;
        const error = this.problemText;
        d.emit(TUBE_STATE, {
          position: num(m.position),
          duration: num(m.duration),
          playing: this.playing,
          ended: this.ended,
          error: error === '' ? null : error,
        }).catch(() => {});
        break;
      }
    }
  }

  /** One "tube:command" payload. */
  command(payload: unknown): void {
    if (!payload || typeof payload !== 'object') return;
    const c = payload as Record<string, unknown>;
    const text = (v: unknown) => (typeof v === 'string' ? v : '');
    switch (c.kind) {
      case 'load': {
        const video = text(c.video);
        if (video === '') return;
        // A load replaces whatever a list read was about to put into the queue.
        if (this.#open === this.#reads) this.#progressOff();
        this.#endReads();
        this.#current = video;
        this.#loaded = true;
        this.#handed = '';
        this.mode = 'tube';
        this.title = text(c.title);
        this.problem = null;
        this.post('load', video);
        // After the new load: it is the one load that stands.
        this.#retryPlayer();
        break;
      }
      case 'cover':
        this.stop();
        this.mode = 'local';
        this.problem = null;
        break;
      case 'playlist':
        if (text(c.list) === '') return;
        this.title = text(c.title);
        this.problem = null;
        // Before the new read: the read the user asks for now is not stale.
        this.#retryPlayer();
        this.#endReads();
        this.#asked = text(c.list);
        this.#open = this.#reads;
        this.post('playlist', text(c.list));
        break;
      case 'play':
        // A stopped video plays again, and shows again.
        if (this.#current !== '') this.#loaded = true;
        this.post('play');
        break;
      case 'pause':
        this.post('pause');
        break;
      case 'stop':
        this.stop();
        break;
      case 'seek':
        this.post('seek', num(c.seconds));
        break;
      case 'volume':
        this.post('volume', Math.min(1, Math.max(0, num(c.value))));
        break;
    }
  }

  /** Stops the player: the stage shows no video until the next load or play. */
  stop(): void {
    this.#loaded = false;
    this.post('stop');
  }

  /**
   * A new view of the queue: once the entry of the video is no longer the current one
   * (the queue cleared, the entry removed, the queue replaced), the video stops and
   * leaves the stage.
   */
  queueChanged(view: View | null | undefined): void {
    if (!this.#loaded || !view || !Array.isArray(view.entries)) return;
    const entry = typeof view.current === 'number' ? view.entries[view.current] : undefined;
    if (entry && isYoutube(entry) && typeof entry.path === 'string' && videoId(entry.path) === this.#current) return;
    this.stop();
  }

  /** Every list read asked so far is over: what it reads is no longer handed over, nor held for the page. */
  #endReads(): void {
    this.#reads++;
    this.#asked = null;
    this.#open = null;
    this.#queue = this.#queue.filter(([kind]) => kind !== 'playlist');
  }

  /** A new frame fetches the page, and with it the API, again; held messages wait for its "ready". */
  #retryPlayer(): void {
    if (this.#ready || !this.#retryDue) return;
    this.#retryDue = false;
    this.#target = null;
    this.generation++;
    this.#dropStale();
  }

  /**
   * What is held for a player that failed: its list reads have ended with it, and of
   * its loads only the last still stands, with what was sent after it.
   */
  #dropStale(): void {
    this.#endReads();
    const last = this.#queue.map(([kind]) => kind).lastIndexOf('load');
    if (last > 0) this.#queue = this.#queue.slice(last);
  }

  /**
   * The playlist's ids with their titles into the queue, titles fetched six at a time.
   * Once a later read, a load or a player failure has made this read stale, it stops
   * where it is: no further progress, no hand-over (what came later owns both now).
   */
  async adopt(list: string, given: unknown[]): Promise<void> {
    const d = this.#deps;
    const read = this.#reads;
    const stale = () => read !== this.#reads;
    this.#open = read;
    // Only what looks like a video id goes into an address or the queue.
    const ids = given.filter((id): id is string => typeof id === 'string' && VIDEO_ID.test(id));
    try {
      if (ids.length === 0 || list === '') {
        this.problem = (t) => t.noList;
        this.#progressOff();
        return;
      }
      const total = ids.length;
      await d.invoke('youtube_progress', { active: true, stage: 'titles', done: 0, total });
      const titles: string[] = [];
      for (let start = 0; start < total; start += ADOPT_BATCH) {
        const batch = ids.slice(start, start + ADOPT_BATCH);
        if (stale()) return;
        titles.push(...(await Promise.all(batch.map((id) => this.#title(id)))));
        if (stale()) return;
        await d.invoke('youtube_progress', {
          active: true,
          stage: 'titles',
          done: Math.min(start + ADOPT_BATCH, total),
          total,
        });
      }
      if (stale()) return;
      await d.invoke('youtube_adopt', { list, tracks: ids.map((id, i) => ({ id, title: titles[i] })) });
    } catch (e) {
      if (stale()) return;
      this.#progressOff();
      d.log('error', `nie mogę przekazać playlisty: ${e}`);
    } finally {
      if (!stale()) this.#open = null;
    }
  }

  async #title(id: string): Promise<string> {
    const d = this.#deps;
    const url =
      `${d.oembedHost}/oembed?format=json&url=` + encodeURIComponent(`https://${d.shortHost}/${id}`);
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), OEMBED_TIMEOUT_MS);
    try {
      const reply = await d.fetch(url, { signal: abort.signal });
      if (!reply.ok) return '';
      const body = (await reply.json()) as Record<string, unknown> | null;
      return body && typeof body.title === 'string' ? body.title : '';
    } catch {
      return '';
    } finally {
      clearTimeout(timer);
    }
  }

  #progressOff() {
    this.#deps.invoke('youtube_progress', { active: false, stage: '', done: 0, total: 0 }).catch(() => {});
  }
}
