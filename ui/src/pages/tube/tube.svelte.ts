// The screen window's state: what the stage shows, the screen settings it
// follows, the visualisation choice of the options bar, full screen and hiding.
import { log as frameLog, type Level } from '../../frame/log';
import { language, type Lang } from '../../i18n';
import { currentWindow, inShell, invoke, listen, type Unlisten } from '../../shell';
import { TUBE_COMMAND } from '../../tube/controller.svelte';
import { visuals as sharedVisuals, type VisualsStore } from '../../visuals/store.svelte';
import { gpuUsable } from '../../visuals/gpu';
import { NO_CONTEXT } from '../../visuals/scene/renderer';

export const NOTICE_MS = 4000;
/** How long the full-screen arrows stay after the pointer moved. */
export const ARROWS_MS = 2000;

export interface TubeDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  log(level: Level, text: string): void;
  lang(): Lang;
  setFullscreen(on: boolean): Promise<void>;
  isFullscreen(): Promise<boolean>;
  onResized(handler: () => void): Unlisten;
  after(ms: number, fn: () => void): () => void;
  /** Whether this page can have a WebGL2 context that draws on a GPU. */
  webgl2(): boolean;
}

const shellDeps: TubeDeps = {
  inShell,
  invoke,
  listen,
  log: frameLog,
  lang: () => language.lang,
  setFullscreen: (on) => currentWindow.setFullscreen(on),
  isFullscreen: () => currentWindow.isFullscreen(),
  onResized: (h) => currentWindow.onResized(() => h()),
  after: (ms, fn) => {
    const id = setTimeout(fn, ms);
    return () => clearTimeout(id);
  },
  webgl2: () => gpuUsable(),
};

interface QueueView {
  entries?: Array<{ path?: unknown; title?: unknown; source?: unknown }>;
  current?: unknown;
}

export interface TubeCommand {
  kind?: unknown;
  path?: unknown;
  title?: unknown;
}

export type Source = 'youtube' | 'local';

export class TubeStore {
  vis = $state(false);
  crt = $state(false);
  active = $state(false);
  kind = $state('random');
  /** The settings have been read once: the visualisation may choose. */
  ready = $state(false);
  /** Changes whenever a new track starts. */
  nonce = $state(0);
  /** Where the last track came from; the player shows before any was announced. */
  source = $state<Source>('youtube');
  trackTitle = $state('');
  cover = $state<string | null>(null);
  /** The key the visualisation actually shows. */
  shown = $state('logo');
  fullscreen = $state(false);
  notice = $state(false);
  kindMenu = $state(false);
  variantMenu = $state(false);
  arrows = $state(false);

  /** The menus offer what this page can show. */
  readonly families = $derived.by(() => this.visuals.offered);
  /** The kind as the menus read it: a scene without the GPU reads as the logo it shows. */
  readonly shownKind = $derived.by(() => this.visuals.menuKey(this.kind));
  readonly family = $derived.by(() => {
    const i = this.families.findIndex((f) => f.includes(this.shownKind));
    return i < 0 ? 0 : i;
  });
  readonly variants: string[] = $derived(this.families[this.family] ?? []);

  /** Called to stop the embedded player (a local track starts, the window hides). */
  stopPlayer: () => void = () => {};

  #deps: TubeDeps;
  #coverSerial = 0;
  /** A track was announced since the page opened: the queue read at opening is older. */
  #announced = false;
  #clearNotice: (() => void) | null = null;
  #clearArrows: (() => void) | null = null;

  readonly visuals: VisualsStore;

  constructor(visuals: VisualsStore = sharedVisuals, deps: TubeDeps = shellDeps) {
    this.visuals = visuals;
    this.#deps = deps;
  }

  /** Reads the settings, follows their events and the track announcements; answers the teardown. */
  start(): () => void {
    const d = this.#deps;
    if (!d.inShell) {
      this.ready = true;
      return () => {};
    }
    const offs = [
      d.listen<unknown>('screen:kind', (v) => typeof v === 'string' && (this.kind = v)),
      d.listen<unknown>('screen:vis', (v) => typeof v === 'boolean' && (this.vis = v)),
      d.listen<unknown>('screen:style', (v) => typeof v === 'boolean' && (this.crt = v)),
      d.listen<unknown>('visualisation:active', (v) => typeof v === 'boolean' && (this.active = v)),
      d.listen<TubeCommand>(TUBE_COMMAND, (c) => this.command(c)),
      d.onResized(() => void this.readFullscreen()),
    ];
    if (!d.webgl2()) {
      d.log('error', `wizualizacja 3D niedostępna: ${NO_CONTEXT}`);
      this.visuals.loseGpu();
    }
    void this.#read();
    void this.#readTrack();
    void this.readFullscreen();
    return () => {
      offs.forEach((off) => off());
      this.#clearNotice?.();
      this.#clearArrows?.();
    };
  }

  async #read(): Promise<void> {
    const d = this.#deps;
    const read = async <T>(cmd: string, ok: (v: unknown) => v is T, set: (v: T) => void) => {
      try {
        const v = await d.invoke<unknown>(cmd);
        if (ok(v)) set(v);
      } catch (e) {
        d.log('warn', `nie mogę odczytać ${cmd}: ${e}`);
      }
    };
    const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
    const isText = (v: unknown): v is string => typeof v === 'string';
    await Promise.all([
      read('screen_vis', isBool, (v) => (this.vis = v)),
      read('screen_crt', isBool, (v) => (this.crt = v)),
      read('visualisation_active', isBool, (v) => (this.active = v)),
      read('screen_kind', isText, (v) => (this.kind = v)),
    ]);
    this.ready = true;
  }

  /**
   * The track the queue is on when the window opens: the main window announced it
   * before this page listened. A local one shows its cover (or title) at once.
   */
  async #readTrack(): Promise<void> {
    let view: QueueView | null;
    try {
      view = await this.#deps.invoke<QueueView | null>('playlist_view');
    } catch (e) {
      this.#deps.log('warn', `nie mogę odczytać playlist_view: ${e}`);
      return;
    }
    if (this.#announced || !view || !Array.isArray(view.entries) || typeof view.current !== 'number') return;
    const entry = view.entries[view.current];
    if (!entry || typeof entry.path !== 'string' || entry.source === 'youtube') return;
    this.source = 'local';
    this.trackTitle = typeof entry.title === 'string' ? entry.title : '';
    this.cover = null;
    void this.#loadCover(entry.path);
  }

  /** A "tube:command" broadcast: a loaded video or a local track starts a new track. */
  command(c: TubeCommand | null | undefined): void {
    if (!c || typeof c !== 'object') return;
    if (c.kind === 'load' || c.kind === 'cover') this.#announced = true;
    if (c.kind === 'load') {
      this.nonce++;
      this.source = 'youtube';
      if (typeof c.title === 'string') this.trackTitle = c.title;
    } else if (c.kind === 'cover') {
      this.nonce++;
      this.stopPlayer();
      this.source = 'local';
      this.trackTitle = typeof c.title === 'string' ? c.title : '';
      this.cover = null;
      if (typeof c.path === 'string') void this.#loadCover(c.path);
    }
  }

  async #loadCover(path: string): Promise<void> {
    const serial = ++this.#coverSerial;
    try {
      const url = await this.#deps.invoke<unknown>('cover', { path });
      if (serial === this.#coverSerial) this.cover = typeof url === 'string' && url !== '' ? url : null;
    } catch (e) {
      this.#deps.log('error', `nie mogę wczytać okładki: ${e}`);
    }
  }

  /** The options bar and the keys choose a kind; a refused one shows the notice. */
  async select(key: string): Promise<void> {
    const d = this.#deps;
    this.closeMenus();
    try {
      const answer = await d.invoke<unknown>('screen_kind_set', { value: key });
      if (answer !== key) {
        if (typeof answer === 'string') this.kind = answer;
        this.#showNotice();
        return;
      }
      this.kind = key;
      if (!this.vis) {
        const on = await d.invoke<unknown>('screen_vis_set', { value: true });
        if (typeof on === 'boolean') this.vis = on;
      }
    } catch (e) {
      d.log('error', `nie mogę wybrać wizualizacji: ${e}`);
    }
  }

  #showNotice(): void {
    this.#clearNotice?.();
    this.notice = true;
    this.#clearNotice = this.#deps.after(NOTICE_MS, () => {
      this.notice = false;
      this.#clearNotice = null;
    });
  }

  /** The family arrows: the first key of the previous or next family, wrapping around. */
  step(by: -1 | 1): Promise<void> {
    const n = this.families.length;
    if (n === 0) return Promise.resolve();
    const next = this.families[(((this.family + by) % n) + n) % n];
    return this.select(next[0]);
  }

  /** A family of the kind menu: the current one keeps its kind, another starts at its first key. */
  pickFamily(index: number): Promise<void> {
    const family = this.families[index];
    if (!family) return Promise.resolve();
    return this.select(index === this.family ? this.shownKind : family[0]);
  }

  toggleKindMenu(): void {
    this.variantMenu = false;
    this.kindMenu = !this.kindMenu;
  }

  toggleVariantMenu(): void {
    if (this.variants.length < 2) return;
    this.kindMenu = false;
    this.variantMenu = !this.variantMenu;
  }

  closeMenus(): void {
    this.kindMenu = false;
    this.variantMenu = false;
  }

  /** "More visualisations…": the maker's page in the desktop's browser. */
  async more(): Promise<void> {
    this.closeMenus();
    try {
      await this.#deps.invoke('about_open', { target: 'visuals', lang: this.#deps.lang() });
    } catch (e) {
      this.#deps.log('warn', `nie mogę otworzyć strony z wizualizacjami: ${e}`);
    }
  }

  async toggleVis(): Promise<void> {
    try {
      const v = await this.#deps.invoke<unknown>('screen_vis_set', { value: !this.vis });
      if (typeof v === 'boolean') this.vis = v;
    } catch (e) {
      this.#deps.log('error', `nie mogę przełączyć trybu ekranu: ${e}`);
    }
  }

  async toggleCrt(): Promise<void> {
    try {
      const v = await this.#deps.invoke<unknown>('screen_crt_set', { value: !this.crt });
      if (typeof v === 'boolean') this.crt = v;
    } catch (e) {
      this.#deps.log('error', `nie mogę przełączyć wyglądu ekranu: ${e}`);
    }
  }

  async setFullscreen(on: boolean): Promise<void> {
    if (!this.#deps.inShell) return;
    try {
      await this.#deps.setFullscreen(on);
    } catch (e) {
      this.#deps.log('error', `nie mogę przełączyć pełnego ekranu: ${e}`);
    }
    await this.readFullscreen();
  }

  async readFullscreen(): Promise<void> {
    try {
      this.fullscreen = (await this.#deps.isFullscreen()) === true;
    } catch {
      // the next resize reads it again
    }
    if (!this.fullscreen) this.#hideArrows();
  }

  /** Keys of the page; answers whether the key was taken. */
  key(e: { key: string; metaKey?: boolean; ctrlKey?: boolean; altKey?: boolean }): boolean {
    if (e.metaKey || e.ctrlKey || e.altKey) return false;
    switch (e.key) {
      case 'ArrowLeft':
      case 'ArrowRight':
        if (!this.vis) return false;
        void this.step(e.key === 'ArrowLeft' ? -1 : 1);
        return true;
      case 'f':
      case 'F':
        if (!this.fullscreen) void this.setFullscreen(true);
        return true;
      case 'Escape':
        if (this.kindMenu || this.variantMenu) {
          this.closeMenus();
          return true;
        }
        if (this.fullscreen) void this.setFullscreen(false);
        return true;
      default:
        return false;
    }
  }

  /** A pointer move or press in full screen shows the arrows for a while. */
  pointer(): void {
    if (!this.fullscreen) return;
    this.arrows = true;
    this.#clearArrows?.();
    this.#clearArrows = this.#deps.after(ARROWS_MS, () => {
      this.arrows = false;
      this.#clearArrows = null;
    });
  }

  #hideArrows(): void {
    this.#clearArrows?.();
    this.#clearArrows = null;
    this.arrows = false;
  }

  /** The title bar's close and the window's close request: stop the player and hide. */
  async hide(): Promise<void> {
    this.stopPlayer();
    if (!this.#deps.inShell) return;
    try {
      await this.#deps.invoke('tube_hide');
    } catch (e) {
      this.#deps.log('error', `nie mogę schować okna: ${e}`);
    }
  }
}
