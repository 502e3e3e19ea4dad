// The lyrics window's state: the shown document and its loads, the queue it
// follows and the playback position it polls while synced lyrics are shown.
import { QueueStore } from '../../queue/store.svelte';
import { pageDeps, type PageDeps } from '../../titlebar/secondary';
import { activeIndex, changedKey, currentKey, headerOf, type LyricsDocument, type LyricsLine } from './logic';

export type LyricsDeps = PageDeps;

export const POLL_MS = 125;

export class LyricsStore {
  doc = $state.raw<LyricsDocument | null>(null);
  loading = $state(true);
  failure = $state('');
  position = $state(0);
  active = $derived(activeIndex(this.doc, this.position));
  /** The key announced by the last queue event; null before the first. */
  announced = $state<string | null>(null);
  /** The queue's titles, for naming a track whose lyrics are not here yet. */
  readonly queue: QueueStore;
  /** The document is the latest load's answer (no load running, none failed). */
  readonly settled = $derived(!this.loading && this.failure === '');
  readonly header = $derived.by(() => headerOf(this.doc, this.settled, this.announced, this.queue.currentEntry));

  /** The key of the track shown (or announced last). */
  trackKey = '';

  #deps: LyricsDeps;
  #serial = 0;
  #polling = false;

  constructor(deps: LyricsDeps = pageDeps) {
    this.#deps = deps;
    this.queue = new QueueStore(deps);
  }

  /** Loads once, follows the queue and polls; answers the teardown. */
  start(): () => void {
    void this.queue.start();
    void this.load();
    const offs = [
      this.#deps.listen('playlist:changed', (v) => this.follow(changedKey(v))),
      this.#deps.listen('playlist:current', (p) => this.follow(currentKey(p))),
    ];
    void this.poll();
    const stop = this.#deps.every(POLL_MS, () => void this.poll());
    return () => {
      stop();
      offs.forEach((off) => off());
      this.queue.dispose();
    };
  }

  /** A queue event: a key other than the shown one starts a load. */
  follow(key: string) {
    if (key === this.trackKey) return;
    this.trackKey = key;
    this.announced = key;
    void this.load();
  }

  async load(): Promise<void> {
    const serial = ++this.#serial;
    this.loading = true;
    this.failure = '';
    if (!this.#deps.inShell) {
      this.loading = false;
      return;
    }
    try {
      const doc = await this.#deps.invoke<LyricsDocument>('lyrics_current');
      if (serial !== this.#serial) return;
      this.doc = doc;
      this.trackKey = doc.track_key;
      this.position = 0;
    } catch (e) {
      if (serial !== this.#serial) return;
      this.failure = String(e);
      this.#deps.log('error', `nie mogę pobrać tekstu: ${e}`);
    } finally {
      if (serial === this.#serial) this.loading = false;
    }
  }

  async poll(): Promise<void> {
    if (this.#polling || !this.#deps.inShell || this.#deps.hidden() || !this.doc?.synced) return;
    this.#polling = true;
    try {
      const s = await this.#deps.invoke<{ position?: unknown }>('audio_state');
      if (typeof s?.position === 'number' && Number.isFinite(s.position)) this.position = s.position;
    } catch (e) {
      this.#deps.log('error', `nie mogę zsynchronizować tekstu: ${e}`);
    } finally {
      this.#polling = false;
    }
  }

  async seek(line: LyricsLine): Promise<void> {
    if (line.at === null || !this.#deps.inShell) return;
    const at = line.at;
    try {
      await this.#deps.invoke('audio_seek', { seconds: at });
      this.position = at;
    } catch (e) {
      this.#deps.log('error', `nie mogę przejść do wersu: ${e}`);
    }
  }

  hide() {
    if (!this.#deps.inShell) return;
    this.#deps.invoke('lyrics_hide').catch((e) => this.#deps.log('error', `nie mogę schować okna tekstu: ${e}`));
  }
}
