// The page's mirror of the play queue: follows the back end's queue events and
// sends the queue commands, taking the view each one answers.
import { log as frameLog, type Level } from '../frame/log';
import { inShell, invoke, listen, type Unlisten } from '../shell';

export type Source = 'local' | 'youtube';

export interface Entry {
  path: string;
  title: string;
  duration: number;
  source?: Source;
}

export interface View {
  entries: Entry[];
  current: number | null;
}

export interface Current {
  current: number | null;
  path: string | null;
}

export const PLAYLIST_CHANGED = 'playlist:changed';
export const PLAYLIST_CURRENT = 'playlist:current';
export const PLAYLIST_PLAY = 'playlist:play';
export const PLAYLIST_VISIBLE = 'playlist:visible';

export interface QueueDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  log(level: Level, text: string): void;
}

const shellDeps: QueueDeps = { inShell, invoke, listen, log: frameLog };

export function isYoutube(entry: Entry | null | undefined): boolean {
  return entry?.source === 'youtube';
}

function validIndex(value: unknown, length: number): number | null {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value < length ? value : null;
}

export class QueueStore {
  // Replaced whole by every view the back end sends, never changed in place: plain
  // data, so that a queue of many thousands costs no proxy or signal per entry.
  entries = $state.raw<readonly Entry[]>([]);
  current = $state<number | null>(null);

  #deps: QueueDeps;
  #subscriptions: Unlisten[] = [];

  constructor(deps: QueueDeps = shellDeps) {
    this.#deps = deps;
  }

  /** The entry at `current`, when there is one. */
  get currentEntry(): Entry | null {
    const i = this.current;
    return i !== null && i < this.entries.length ? this.entries[i] : null;
  }

  /** Subscribes once (inside the shell only) and reads the queue. */
  start(): Promise<void> {
    const d = this.#deps;
    if (!d.inShell || this.#subscriptions.length > 0) return Promise.resolve();
    this.#subscriptions.push(
      d.listen<View>(PLAYLIST_CHANGED, (view) => this.#take(view)),
      d.listen<Current>(PLAYLIST_CURRENT, (payload) => {
        this.current = validIndex(payload?.current, this.entries.length);
      }),
    );
    return this.refresh();
  }

  dispose(): void {
    for (const unlisten of this.#subscriptions.splice(0)) unlisten();
  }

  refresh() {
    return this.#send('playlist_view');
  }
  add(paths: string[]) {
    return paths.length === 0 ? Promise.resolve() : this.#send('playlist_add', { paths });
  }
  remove(index: number) {
    return this.#send('playlist_remove', { index });
  }
  clear() {
    return this.#send('playlist_clear');
  }
  select(index: number) {
    return this.#send('playlist_select', { index });
  }
  next() {
    return this.#send('playlist_next');
  }
  previous() {
    return this.#send('playlist_previous');
  }

  #take(view: View | null | undefined) {
    if (!view || !Array.isArray(view.entries)) return;
    this.entries = view.entries;
    this.current = validIndex(view.current, view.entries.length);
  }

  async #send(cmd: string, args?: Record<string, unknown>): Promise<void> {
    const d = this.#deps;
    if (!d.inShell) return;
    try {
      this.#take(await d.invoke<View>(cmd, args));
    } catch (e) {
      d.log('error', `${cmd} nie powiodło się: ${e}`);
    }
  }
}
