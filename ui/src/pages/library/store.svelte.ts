// The library window's state: `LibraryStore` mirrors the tree of named lists and
// wraps the library commands; `LibraryPage` holds what the window does with it
// (tab, selection, rename, removal question, keys).
import type { KeyInput } from '../../controls/keys';
import { log as frameLog, type Level } from '../../frame/log';
import { emit, inShell, invoke, listen, type Unlisten } from '../../shell';

export const LIBRARY_CHANGED = 'library:changed';
export const LIBRARY_VISIBLE = 'library:visible';
const PLAYLIST_CHANGED = 'playlist:changed';

export interface NodeView {
  id: number;
  name: string;
  songs: number;
  children: NodeView[];
}

export interface LibraryView {
  nodes: NodeView[];
  active: number | null;
}

export interface Row {
  node: NodeView;
  level: number; // 1 on the top level
}

export interface LibraryDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  emit(name: string, payload?: unknown): Promise<void>;
  log(level: Level, text: string): void;
}

const shellDeps: LibraryDeps = { inShell, invoke, listen, emit, log: frameLog };

/** The tree in pre-order with each list's level. */
export function flatten(nodes: readonly NodeView[], level = 1, out: Row[] = []): Row[] {
  for (const node of nodes) {
    out.push({ node, level });
    flatten(node.children ?? [], level + 1, out);
  }
  return out;
}

/** Per list: its own songs plus those of its whole subtree. */
export function totals(nodes: readonly NodeView[], out = new Map<number, number>()): Map<number, number> {
  const walk = (n: NodeView): number => {
    let sum = Number.isFinite(n.songs) ? n.songs : 0;
    for (const c of n.children ?? []) sum += walk(c);
    out.set(n.id, sum);
    return sum;
  };
  nodes.forEach(walk);
  return out;
}

function isView(v: unknown): v is LibraryView {
  return !!v && typeof v === 'object' && Array.isArray((v as LibraryView).nodes);
}

export class LibraryStore {
  nodes = $state.raw<NodeView[]>([]);
  active = $state<number | null>(null);
  ready = $state(false);
  /** Why the last command was refused (the list stays as it was); null once one succeeds. */
  error = $state<string | null>(null);
  /** Called after every view taken (the page drops ids that left the tree). */
  onChange: (() => void) | null = null;

  #deps: LibraryDeps;
  #subscriptions: Unlisten[] = [];

  constructor(deps: LibraryDeps = shellDeps) {
    this.#deps = deps;
  }

  start(): Promise<unknown> {
    const d = this.#deps;
    if (!d.inShell || this.#subscriptions.length > 0) return Promise.resolve();
    this.#subscriptions.push(
      d.listen<LibraryView>(LIBRARY_CHANGED, (view) => this.#take(view)),
      d.listen<unknown>(PLAYLIST_CHANGED, () => void this.refresh()),
    );
    return this.refresh();
  }

  dispose(): void {
    for (const unlisten of this.#subscriptions.splice(0)) unlisten();
  }

  refresh() {
    return this.#send('library_view');
  }

  /** Answers the id of the list that appeared, or null when none did. */
  async create(parent: number | null, name = ''): Promise<number | null> {
    const before = new Set(flatten(this.nodes).map((r) => r.node.id));
    if (!(await this.#send('library_create', { parent, name }))) return null;
    return flatten(this.nodes).find((r) => !before.has(r.node.id))?.node.id ?? null;
  }
  rename(id: number, name: string) {
    return this.#send('library_rename', { id, name });
  }
  remove(id: number) {
    return this.#send('library_remove', { id });
  }
  activate(id: number) {
    return this.#send('library_activate', { id });
  }

  #take(view: unknown): boolean {
    if (!isView(view)) return false;
    this.nodes = view.nodes;
    this.active = typeof view.active === 'number' ? view.active : null;
    this.ready = true;
    this.onChange?.();
    return true;
  }

  async #send(cmd: string, args?: Record<string, unknown>): Promise<boolean> {
    const d = this.#deps;
    if (!d.inShell) return false;
    try {
      const taken = this.#take(await d.invoke<LibraryView>(cmd, args));
      if (taken) this.error = null;
      return taken;
    } catch (e) {
      d.log('error', `${cmd} nie powiodło się: ${e}`);
      this.error = e instanceof Error ? e.message : String(e);
      return false;
    }
  }
}

export type Tab = 'local' | 'youtube';

export class LibraryPage {
  tab = $state<Tab>('local');
  selected = $state<number | null>(null);
  editing = $state<{ id: number; text: string } | null>(null);
  confirm = $state<number | null>(null);
  // The YouTube tab's sheets; its content is built by the YouTube work.
  linkOpen = $state(false);
  perksOpen = $state(false);
  keyOpen = $state(false);

  readonly store: LibraryStore;
  #deps: LibraryDeps;

  readonly rows: Row[] = $derived.by(() => flatten(this.store.nodes));
  readonly counts: Map<number, number> = $derived.by(() => totals(this.store.nodes));

  constructor(store: LibraryStore, deps: LibraryDeps = shellDeps) {
    this.store = store;
    this.#deps = deps;
    store.onChange = () => this.#prune();
  }

  row(id: number | null): Row | null {
    return id === null ? null : (this.rows.find((r) => r.node.id === id) ?? null);
  }

  get selectedRow(): Row | null {
    return this.row(this.selected);
  }

  /** A sub-list may be added under a list of level 1 or 2. */
  get canSublist(): boolean {
    const r = this.selectedRow;
    return r !== null && r.level <= 2;
  }

  get confirmRow(): Row | null {
    return this.row(this.confirm);
  }

  #prune() {
    const ids = new Set(flatten(this.store.nodes).map((r) => r.node.id));
    if (this.selected !== null && !ids.has(this.selected)) this.selected = null;
    if (this.confirm !== null && !ids.has(this.confirm)) this.confirm = null;
  }

  /** A click on a row: the click in the field being edited only selects. */
  async click(id: number) {
    if (this.editing?.id === id) {
      this.selected = id;
      return;
    }
    if (this.editing) await this.commitRename();
    this.selected = id;
    await this.store.activate(id);
  }

  async newList(sub: boolean) {
    const parent = sub && this.canSublist ? this.selected : null;
    const id = await this.store.create(parent);
    if (id === null) return;
    this.selected = id;
    this.editing = { id, text: this.row(id)?.node.name ?? '' };
  }

  startRename() {
    const r = this.selectedRow;
    if (r) this.editing = { id: r.node.id, text: r.node.name };
  }

  async commitRename() {
    const e = this.editing;
    if (!e) return;
    this.editing = null;
    const text = e.text.trim();
    const current = this.row(e.id)?.node.name;
    if (text !== '' && current !== undefined && text !== current) await this.store.rename(e.id, text);
  }

  cancelRename() {
    this.editing = null;
  }

  askRemove() {
    if (this.selectedRow) this.confirm = this.selected;
  }

  async confirmRemove() {
    const id = this.confirm;
    this.confirm = null;
    if (id !== null) await this.store.remove(id);
  }

  cancelRemove() {
    this.confirm = null;
  }

  /** Closes the window the library's way; the close button and Escape come here. */
  async hide() {
    const d = this.#deps;
    if (!d.inShell) return;
    try {
      const visible = await d.invoke<boolean>('library_toggle');
      await d.emit(LIBRARY_VISIBLE, visible);
    } catch (e) {
      d.log('error', `nie mogę schować zbioru list: ${e}`);
    }
  }

  /** Handles a key of the whole window; true when it was used. */
  key(k: KeyInput): boolean {
    if (k.key === 'Escape') {
      if (this.linkOpen || this.perksOpen) {
        this.linkOpen = false;
        this.perksOpen = false;
      } else if (this.keyOpen) this.keyOpen = false;
      else if (this.editing) this.cancelRename();
      else if (this.confirm !== null) this.cancelRemove();
      else void this.hide();
      return true;
    }
    if (this.tab !== 'local' || k.inTextField) return false;
    switch (k.key) {
      case 'F2':
        this.startRename();
        return true;
      case 'Delete':
        this.askRemove();
        return true;
      case 'Insert':
        void this.newList(k.shiftKey);
        return true;
    }
    return false;
  }
}
