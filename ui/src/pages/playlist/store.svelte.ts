// The playlist window's state and actions over the queue mirror: filter and
// total, the rows in view, selection, adding (dialogs, drops, paste), removal,
// the entry menu, the tag sheet, keys and hiding.
import type { KeyInput } from '../../controls/keys';
import { log as frameLog, type Level } from '../../frame/log';
import { own } from '../../frame/own';
import { UI_TEXT, type Dictionary } from '../../i18n/text';
import { isYoutube, PLAYLIST_VISIBLE, QueueStore, type Entry } from '../../queue/store.svelte';
import {
  clipboard,
  emit,
  inShell,
  invoke,
  openDialog,
  popupMenu,
  type MenuItem,
  type OpenDialogOptions,
  type Position,
} from '../../shell';
import type { Progress } from '../../youtube/store.svelte';

export const ROW_HEIGHT = 28;
const OVERSCAN = 8;
export const LIBRARY_VISIBLE = 'library:visible';

export interface Tags {
  artist: string;
  title: string;
  album: string;
  year: string;
  genre: string;
  track: string;
}

export const TAG_FIELDS = ['artist', 'title', 'album', 'year', 'genre', 'track'] as const;

export function emptyTags(): Tags {
  return { artist: '', title: '', album: '', year: '', genre: '', track: '' };
}

export interface Shown {
  entry: Entry;
  index: number; // in the queue
}

/** The entries whose title contains the trimmed filter, case aside. */
export function filterRows(entries: readonly Entry[], filter: string): Shown[] {
  const f = filter.trim().toLowerCase();
  const out: Shown[] = [];
  entries.forEach((entry, index) => {
    if (f === '' || String(entry.title ?? '').toLowerCase().includes(f)) out.push({ entry, index });
  });
  return out;
}

export function totalOf(rows: readonly Shown[]): number {
  let sum = 0;
  for (const r of rows) if (Number.isFinite(r.entry.duration) && r.entry.duration > 0) sum += r.entry.duration;
  return sum;
}

export interface Slice {
  first: number;
  end: number; // exclusive
  top: number; // padding above the built rows, px
  bottom: number; // padding below them, px
}

/** The rows to build for scroll offset s, block offset o, visible height h and m rows. */
export function sliceOf(s: number, o: number, h: number, m: number): Slice {
  const first = Math.min(Math.max(0, Math.floor((s - o) / ROW_HEIGHT) - OVERSCAN), Math.max(m, 0));
  const end = Math.min(m, first + Math.ceil(h / ROW_HEIGHT) + 2 * OVERSCAN);
  return { first, end, top: first * ROW_HEIGHT, bottom: Math.max(0, m - end) * ROW_HEIGHT };
}

/** Pasted text as paths: one a line, trimmed, one pair of double quotes taken off. */
export function parsePaste(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    let line = raw.trim();
    if (line.length >= 2 && line.startsWith('"') && line.endsWith('"')) line = line.slice(1, -1);
    if (line !== '') out.push(line);
  }
  return out;
}

/** The selection after removing row i of n. */
export function selectionAfterRemoval(i: number, n: number): number | null {
  const next = i < n - 1 ? i : i - 1;
  return next < 0 ? null : next;
}

export function rowNumber(index: number): string {
  return `${String(index + 1).padStart(2, '0')}.`;
}

export interface PlaylistDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  emit(name: string, payload?: unknown): Promise<void>;
  log(level: Level, text: string): void;
  openDialog(options: OpenDialogOptions): Promise<string | string[] | null>;
  popupMenu(items: MenuItem[], at: Position): Promise<string | null>;
  writeClipboard(text: string): Promise<void>;
  text(): Dictionary['playlist'];
}

export interface Sheet {
  path: string;
  youtube: boolean;
  tags: Tags;
}

export class PlaylistPage {
  selected = $state<number | null>(null);
  filter = $state('');
  dropping = $state(false);
  shelf = $state(false);
  sheet = $state<Sheet | null>(null);
  message = $state('');
  saving = $state(false);
  extensions: string[] = [];

  readonly queue: QueueStore;
  #deps: PlaylistDeps;

  readonly rows: Shown[] = $derived.by(() => filterRows(this.queue.entries, this.filter));
  readonly total: number = $derived(totalOf(this.rows));

  constructor(queue: QueueStore, deps: PlaylistDeps) {
    this.queue = queue;
    this.#deps = deps;
  }

  #entry(i: number | null): Entry | null {
    return i !== null && i >= 0 && i < this.queue.entries.length ? this.queue.entries[i] : null;
  }

  /** Asks whether the library window is visible (a failure leaves the flag). */
  async start() {
    if (!this.#deps.inShell) return;
    try {
      this.shelf = (await this.#deps.invoke<boolean>('library_visible')) === true;
    } catch {
      // the flag follows "library:visible" later
    }
  }

  play(i: number) {
    return this.queue.select(i);
  }

  async add(paths: string[]) {
    if (paths.length === 0) return;
    const before = this.queue.entries.length;
    await this.queue.add(paths);
    const n = this.queue.entries.length - before;
    if (n > 0) this.#deps.log('info', `dodano do listy: ${n} z ${paths.length}`);
    else this.#deps.log('warn', `nie dodano nic z ${paths.length} — to nie są pliki dźwiękowe`);
  }

  async addFiles() {
    const d = this.#deps;
    const t = d.text();
    try {
      if (this.extensions.length === 0) this.extensions = (await d.invoke<string[]>('audio_extensions')) ?? [];
      const picked = await d.openDialog({
        title: t.pickFiles,
        multiple: true,
        filters: [{ name: t.audioFiles, extensions: this.extensions }],
      });
      const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
      await this.add(paths);
    } catch (e) {
      d.log('error', `nie udało się dodać plików: ${e}`);
    }
  }

  async addFolder() {
    const d = this.#deps;
    try {
      const picked = await d.openDialog({ title: d.text().pickFolder, directory: true, multiple: false });
      const folder = Array.isArray(picked) ? picked[0] : picked;
      if (!folder) return;
      await this.queue.add([folder]);
      d.log('info', `przeszukuję katalog: ${folder}`);
    } catch (e) {
      d.log('error', `nie udało się dodać katalogu: ${e}`);
    }
  }

  /** Paths from a paste; false when nothing in it looks like one (the paste goes on). */
  paste(text: string): boolean {
    const paths = parsePaste(text);
    if (paths.length === 0) return false;
    void this.add(paths);
    return true;
  }

  drop(kind: 'enter' | 'over' | 'drop' | 'leave', paths: string[]) {
    this.dropping = kind === 'enter' || kind === 'over';
    if (kind === 'drop') void this.add(paths);
  }

  async remove(i: number | null = this.selected) {
    if (i === null || !this.#entry(i)) return;
    this.selected = selectionAfterRemoval(i, this.queue.entries.length);
    await this.queue.remove(i);
  }

  clear() {
    return this.queue.clear();
  }

  async toggleShelf() {
    try {
      this.shelf = (await this.#deps.invoke<boolean>('library_toggle')) === true;
    } catch (e) {
      this.#deps.log('error', `nie mogę przełączyć zbioru list: ${e}`);
    }
  }

  async hide() {
    const d = this.#deps;
    if (!d.inShell) return;
    try {
      const visible = await d.invoke<boolean>('playlist_toggle');
      await d.emit(PLAYLIST_VISIBLE, visible);
    } catch (e) {
      d.log('error', `nie mogę schować listy: ${e}`);
    }
  }

  async openSheet(i: number) {
    const entry = this.#entry(i);
    if (!entry) return;
    this.selected = i;
    this.message = '';
    if (isYoutube(entry)) {
      this.sheet = { path: entry.path, youtube: true, tags: emptyTags() };
      this.message = this.#deps.text().tagsOnlyLocal;
      return;
    }
    try {
      const tags = await this.#deps.invoke<Partial<Tags>>('tags_read', { path: entry.path });
      const full = emptyTags();
      for (const k of TAG_FIELDS) if (typeof tags?.[k] === 'string') full[k] = tags[k] as string;
      this.sheet = { path: entry.path, youtube: false, tags: full };
    } catch (e) {
      this.#deps.log('error', `nie mogę odczytać znaczników: ${e}`);
    }
  }

  closeSheet() {
    this.sheet = null;
    this.message = '';
  }

  async saveSheet() {
    const sheet = this.sheet;
    if (!sheet || this.saving) return;
    this.saving = true;
    this.message = '';
    try {
      const tags = Object.fromEntries(TAG_FIELDS.map((k) => [k, sheet.tags[k]]));
      await this.#deps.invoke('tags_write', { path: sheet.path, tags });
      if (this.sheet === sheet) this.sheet = null;
    } catch (e) {
      this.message = String(e);
      this.#deps.log('error', `nie mogę zapisać znaczników: ${e}`);
    } finally {
      this.saving = false;
    }
  }

  async #copy(text: string) {
    try {
      await this.#deps.writeClipboard(text);
      this.#deps.log('info', `${this.#deps.text().copied}: ${text}`);
    } catch (e) {
      this.#deps.log('error', `nie mogę skopiować: ${e}`);
    }
  }

  /** The entry menu at `at` (physical pixels in the window). */
  async menu(i: number, at: Position) {
    const entry = this.#entry(i);
    if (!entry) return;
    this.selected = i;
    const d = this.#deps;
    const t = d.text();
    const items: MenuItem[] = [
      { id: 'play', text: t.menuPlay },
      { separator: true },
      { id: 'info', text: t.menuInfo },
      { id: 'reveal', text: t.menuReveal, enabled: !isYoutube(entry) },
      { separator: true },
      { id: 'copy-title', text: t.menuCopyTitle },
      { id: 'copy-path', text: t.menuCopyPath },
      { separator: true },
      { id: 'remove', text: t.menuRemove },
    ];
    let chosen: string | null;
    try {
      chosen = await d.popupMenu(items, at);
    } catch (e) {
      d.log('error', `nie mogę otworzyć menu pozycji: ${e}`);
      return;
    }
    switch (chosen) {
      case 'play':
        await this.play(i);
        break;
      case 'info':
        await this.openSheet(i);
        break;
      case 'reveal':
        try {
          await d.invoke('reveal', { path: entry.path });
        } catch (e) {
          d.log('error', `nie mogę pokazać pliku: ${e}`);
        }
        break;
      case 'copy-title':
        await this.#copy(entry.title);
        break;
      case 'copy-path':
        await this.#copy(entry.path);
        break;
      case 'remove':
        await this.remove(i);
        break;
    }
  }

  /** A key of the whole window; true when it was used. */
  key(k: KeyInput): boolean {
    if (k.key === 'Escape') {
      if (this.sheet) this.closeSheet();
      else void this.hide();
      return true;
    }
    if (k.inTextField) return false;
    switch (k.key) {
      case 'Insert':
        void (k.shiftKey ? this.addFolder() : this.addFiles());
        return true;
      case 'Enter':
        if (this.selected !== null && this.#entry(this.selected)) void this.play(this.selected);
        return true;
      case 'Delete':
        void this.remove();
        return true;
    }
    return false;
  }
}

/** The progress panel's head: the stage's text and the count (or the waiting text). */
export function progressText(p: Progress, t: Dictionary['playlist']): { stage: string; count: string; value: number | null } {
  const stage = own(t.youtubeStages as Record<string, string>, p.stage) ?? t.youtubeWaiting;
  const total = p.total > 0 ? p.total : 0;
  return {
    stage,
    count: total > 0 ? `${Math.min(p.done, total)} / ${total}` : t.youtubeWaiting,
    value: total > 0 ? Math.min(p.done, total) / total : null,
  };
}

export function shellPlaylistDeps(text: () => Dictionary['playlist']): PlaylistDeps {
  return {
    inShell,
    invoke,
    emit,
    log: frameLog,
    openDialog,
    popupMenu,
    writeClipboard: (t) => clipboard.writeText(t),
    text,
  };
}

export const defaultText = () => UI_TEXT.pl.playlist;
