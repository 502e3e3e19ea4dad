// The page's copy of the YouTube account status: follows "youtube:changed" and
// wraps the account commands, taking the status each one answers. Until the
// YouTube service exists its commands fail, which is logged and changes nothing.
import { log as frameLog, type Level } from '../frame/log';
import { inShell, invoke, listen, type Unlisten } from '../shell';

export const YOUTUBE_CHANGED = 'youtube:changed';

export interface TubeList {
  id: string;
  title: string;
  count: number;
}

export interface Progress {
  active: boolean;
  stage: string;
  done: number;
  total: number;
}

export interface YoutubeStatus {
  configured: boolean;
  connected: boolean;
  channel: string | null;
  busy: boolean;
  loading: boolean;
  lists: TubeList[];
  pinned: TubeList[];
  loaded: string | null;
  progress: Progress;
  error: string | null;
}

export function emptyStatus(): YoutubeStatus {
  return {
    configured: false,
    connected: false,
    channel: null,
    busy: false,
    loading: false,
    lists: [],
    pinned: [],
    loaded: null,
    progress: { active: false, stage: '', done: 0, total: 0 },
    error: null,
  };
}

export interface YoutubeDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  log(level: Level, text: string): void;
}

const shellDeps: YoutubeDeps = { inShell, invoke, listen, log: frameLog };

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v: unknown) => (typeof v === 'string' ? v : null);

function lists(v: unknown): TubeList[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((l) => l && typeof l === 'object' && typeof l.id === 'string')
    .map((l) => ({ id: l.id, title: typeof l.title === 'string' ? l.title : '', count: num(l.count) }));
}

/** A payload as a full status; missing or ill-typed fields take their empty values. */
export function toStatus(v: unknown): YoutubeStatus | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const s = v as Record<string, unknown>;
  const p = (s.progress && typeof s.progress === 'object' ? s.progress : {}) as Record<string, unknown>;
  return {
    configured: s.configured === true,
    connected: s.connected === true,
    channel: text(s.channel),
    busy: s.busy === true,
    loading: s.loading === true,
    lists: lists(s.lists),
    pinned: lists(s.pinned),
    loaded: text(s.loaded),
    progress: { active: p.active === true, stage: text(p.stage) ?? '', done: num(p.done), total: num(p.total) },
    error: text(s.error),
  };
}

export class YoutubeStore {
  status = $state<YoutubeStatus>(emptyStatus());
  /** A status came from the back end (until then `status` is only the empty one). */
  received = $state(false);

  #deps: YoutubeDeps;
  #unlisten: Unlisten | null = null;

  constructor(deps: YoutubeDeps = shellDeps) {
    this.#deps = deps;
  }

  start(): Promise<void> {
    const d = this.#deps;
    if (!d.inShell || this.#unlisten) return Promise.resolve();
    this.#unlisten = d.listen<unknown>(YOUTUBE_CHANGED, (payload) => this.#take(payload));
    return this.refresh();
  }

  dispose(): void {
    this.#unlisten?.();
    this.#unlisten = null;
  }

  refresh() {
    return this.#send('youtube_status');
  }
  reload() {
    return this.#send('youtube_reload');
  }
  load(list: string) {
    return this.#send('youtube_load', { list });
  }
  pin(url: string) {
    return this.#send('youtube_pin', { url });
  }
  unpin(id: string) {
    return this.#send('youtube_unpin', { id });
  }
  configure(clientId: string, clientSecret: string) {
    return this.#send('youtube_configure', { clientId, clientSecret });
  }
  connect() {
    return this.#send('youtube_connect');
  }
  disconnect() {
    return this.#send('youtube_disconnect');
  }

  #take(payload: unknown) {
    const s = toStatus(payload);
    if (s) {
      this.status = s;
      this.received = true;
    }
  }

  async #send(cmd: string, args?: Record<string, unknown>): Promise<void> {
    const d = this.#deps;
    if (!d.inShell) return;
    try {
      this.#take(await d.invoke<unknown>(cmd, args));
    } catch (e) {
      d.log('error', `${cmd} nie powiodło się: ${e}`);
    }
  }
}
