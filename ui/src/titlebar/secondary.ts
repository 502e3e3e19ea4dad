// The life of a secondary window's page, the same in every one: it snaps to its
// neighbours while dragged; its close button, Escape and the window manager's
// close request hide it (the window and its page are kept); and hiding, whichever
// way it comes, is a release: a page that is not shown never hears the pointer
// let go, so what the pointer held is let go when the window hides.
import { windowKeys, type KeyInput } from '../controls/keys';
import { log as frameLog, type Level } from '../frame/log';
import { own } from '../frame/own';
import { inShell, invoke, listen, type Unlisten } from '../shell';
import { closeOnEscapeAndRequest, hideOnCloseRequest } from './closing';
import { NEIGHBOURS, snapWindow } from './snap';
import './secondary.css';

/** What a secondary page's store takes from the shell (a test hands in its own). */
export interface PageDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  log(level: Level, text: string): void;
  /** Whether the page is hidden (nothing to show or follow then). */
  hidden(): boolean;
  /** Runs `fn` every `ms`; answers the stop. */
  every(ms: number, fn: () => void): () => void;
}

export const pageDeps: PageDeps = {
  inShell,
  invoke,
  listen,
  log: frameLog,
  hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
  every: (ms, fn) => {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
};

export interface SecondaryOptions {
  /** The window's label: it snaps to that label's neighbours. */
  label: string;
  /** Asks the back end to hide the window. */
  hide: () => void;
  /** Escape, where it first closes something of the page's own (a menu); otherwise Escape hides. */
  escape?: () => void;
  /** The page's own window keys, Escape among them; they replace `escape`. */
  keys?: (k: KeyInput) => boolean;
  /** What the page lets go of when the window hides (a held record). */
  onHide?: () => void;
  /** The window is shown again. */
  onShow?: () => void;
}

export interface LifecycleDeps {
  snap(labels: readonly string[]): () => void;
  escapeAndRequest(onEscape: () => void, onRequest: () => void): () => void;
  request(onRequest: () => void): () => void;
  keys(take: (k: KeyInput) => boolean): () => void;
  /** Calls `handler` with each change of the page's visibility. */
  visibility(handler: (visible: boolean) => void): () => void;
}

const shellLifecycle: LifecycleDeps = {
  snap: (labels) => snapWindow(labels),
  escapeAndRequest: closeOnEscapeAndRequest,
  request: hideOnCloseRequest,
  keys: (take) => windowKeys(take),
  visibility: (handler) => {
    const onChange = () => handler(document.visibilityState === 'visible');
    document.addEventListener('visibilitychange', onChange);
    return () => document.removeEventListener('visibilitychange', onChange);
  },
};

export class SecondaryPage {
  readonly #o: SecondaryOptions;
  readonly #d: LifecycleDeps;

  constructor(options: SecondaryOptions, deps: LifecycleDeps = shellLifecycle) {
    this.#o = options;
    this.#d = deps;
  }

  /** The page's own hide (its close button, Escape, the close request): a release first. */
  readonly hide = (): void => {
    this.#o.onHide?.();
    this.#o.hide();
  };

  /** Starts the life cycle beside the page's own teardowns; answers the teardown of all. */
  start(...teardowns: Array<() => void>): () => void {
    const o = this.#o;
    const d = this.#d;
    const neighbours = own(NEIGHBOURS, o.label) ?? [];
    const stops = [
      ...teardowns,
      neighbours.length > 0 ? d.snap(neighbours) : () => {},
      o.keys ? d.keys(o.keys) : () => {},
      o.keys ? d.request(this.hide) : d.escapeAndRequest(o.escape ?? this.hide, this.hide),
      // A hide from elsewhere (the program menu, the main window) lets go too.
      d.visibility((visible) => (visible ? o.onShow?.() : o.onHide?.())),
    ];
    return () => stops.forEach((stop) => stop());
  }
}
