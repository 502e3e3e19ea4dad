// The pages' side of the desktop shell: commands, events and the current window.
// Outside the shell (a plain browser previewing pages) every call is skipped:
// `invoke` rejects and `listen` does nothing.

export type Unlisten = () => void;
export type Handler<T> = (payload: T, name: string) => void;

interface ShellApi {
  readonly label: string;
  readonly automation: boolean;
  readonly settings?: Record<string, unknown>;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: Handler<unknown>): Unlisten;
  emit(name: string, payload?: unknown): Promise<unknown>;
}

function takeApi(): ShellApi | null {
  try {
    // A one-shot property the shell injects; reading it removes it.
    return ((globalThis as { __quelpShell?: ShellApi }).__quelpShell ?? null) as ShellApi | null;
  } catch {
    return null;
  }
}

const api = takeApi();

/** Whether the page runs inside the desktop shell. */
export const inShell: boolean = api !== null;

/** Settings the program hands every page at start (empty outside the shell). */
export const pageSettings: Readonly<Record<string, unknown>> =
  api && api.settings && typeof api.settings === 'object' ? api.settings : {};

/** The shell's label of this window, or null outside the shell. */
export const shellLabel: string | null = api ? api.label : null;

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  if (!api) return Promise.reject('poza programem');
  return api.invoke(cmd, args ?? {}) as Promise<T>;
}

export function listen<T = unknown>(name: string, handler: Handler<T>): Unlisten {
  if (!api) return () => {};
  return api.listen(name, handler as Handler<unknown>);
}

export function emit(name: string, payload?: unknown): Promise<void> {
  if (!api) return Promise.resolve();
  return api.emit(name, payload ?? null).then(() => undefined);
}

export interface Position {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface Rect extends Position, Size {}
export interface Monitor {
  full: Rect;
  work: Rect;
  scale: number;
}

/** A window by label (the current one when none is given). Sizes in physical pixels. */
export class ShellWindow {
  constructor(readonly label: string | null = null) {}

  private call<T>(op: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${op}`, this.label ? { ...args, label: this.label } : args);
  }

  outerPosition() { return this.call<Position>('outer_position'); }
  outerSize() { return this.call<Size>('outer_size'); }
  scaleFactor() { return this.call<number>('scale_factor'); }
  isFocused() { return this.call<boolean>('is_focused'); }
  isVisible() { return this.call<boolean>('is_visible'); }
  isMinimized() { return this.call<boolean>('is_minimized'); }
  isMaximized() { return this.call<boolean>('is_maximized'); }
  minimize() { return this.call<void>('minimize'); }
  unminimize() { return this.call<void>('unminimize'); }
  toggleMaximize() { return this.call<void>('toggle_maximize'); }
  close() { return this.call<void>('close'); }
  hide() { return this.call<void>('hide'); }
  show() { return this.call<void>('show'); }
  setFocus() { return this.call<void>('set_focus'); }
  startDragging() { return this.call<void>('start_dragging'); }
  setPosition(x: number, y: number) { return this.call<void>('set_position', { x, y }); }
  setSize(width: number, height: number) { return this.call<void>('set_size', { width, height }); }
  setTitle(title: string) { return this.call<void>('set_title', { title }); }
  monitors() { return this.call<Monitor[]>('monitors'); }
  /** Moves of this window (outer position, physical pixels). */
  onMoved(handler: (p: Position) => void): Unlisten { return listen<Position>('window:moved', handler); }
  onResized(handler: (s: Size) => void): Unlisten { return listen<Size>('window:resized', handler); }
  onFocusChanged(handler: (focused: boolean) => void): Unlisten {
    return listen<boolean>('window:focus', handler);
  }
  /** Minimised (iconified) or restored by the desktop. */
  onMinimizedChanged(handler: (minimized: boolean) => void): Unlisten {
    return listen<boolean>('window:minimized', handler);
  }
  /**
   * Files dragged over this window's page: enter, over and drop carry the local
   * paths (non-local URIs are left out) and the pointer position in CSS pixels;
   * leave carries none. The view itself never navigates to a dropped file.
   */
  onFileDrop(handler: (e: FileDropEvent) => void): Unlisten {
    return listen<FileDropEvent>('window:file-drop', handler);
  }
  /**
   * The desktop asks to close this window. Unless a handler calls
   * `preventDefault()`, the shell then does what it does without a page handler
   * (a secondary window hides, the main window ends the program). A window's close
   * requests reach its own page only, so for another window's label this does
   * nothing (it would leave that window impossible to close).
   */
  onCloseRequested(handler: (e: CloseRequest) => void | Promise<void>): Unlisten {
    if (this.label !== null && this.label !== shellLabel) return () => {};
    const handlers = closeHandlers();
    handlers.add(handler);
    if (handlers.size === 1) void invoke<void>('plugin:window|intercept_close', { intercept: true }).catch(() => {});
    return () => {
      if (!handlers.delete(handler)) return;
      if (handlers.size === 0) void invoke<void>('plugin:window|intercept_close', { intercept: false }).catch(() => {});
    };
  }
  isFullscreen() { return this.call<boolean>('is_fullscreen'); }
  setFullscreen(fullscreen: boolean) { return this.call<void>('set_fullscreen', { fullscreen }); }
  /** Whether a window of this label exists (false rather than an error). */
  exists() { return this.call<boolean>('exists'); }
  /** Outer rectangle, physical pixels. */
  outerRect() { return this.call<Rect>('outer_rect'); }
  /** Closes the window at once, without a close request to its page. */
  destroy() { return this.call<void>('destroy'); }
}

export interface FileDropEvent {
  kind: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
  x: number;
  y: number;
}

export interface CloseRequest {
  preventDefault(): void;
  readonly defaultPrevented: boolean;
}

// Close requests reach the page as "window:close-requested"; one listener per page
// runs the handlers and then asks the shell for the default close unless one of
// them prevented it.
const closeHandlerSet = new Set<(e: CloseRequest) => void | Promise<void>>();
let closeListening = false;
function closeHandlers() {
  if (!closeListening) {
    closeListening = true;
    listen('window:close-requested', async () => {
      let prevented = false;
      const e: CloseRequest = {
        preventDefault: () => { prevented = true; },
        get defaultPrevented() { return prevented; },
      };
      for (const h of [...closeHandlerSet]) {
        try {
          await h(e);
        } catch {
          // a failing handler neither closes nor keeps the window by itself
        }
      }
      if (!prevented) void invoke('plugin:window|close_default').catch(() => {});
    });
  }
  return closeHandlerSet;
}

export const currentWindow = new ShellWindow();

export function windowByLabel(label: string): ShellWindow {
  return new ShellWindow(label);
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: { name: string; extensions: string[] }[];
}

/** The shell's open dialog: a path, a list of paths (multiple) or null. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options });
}

/** One entry of a native menu; a separator has only `separator`. */
export interface MenuItem {
  id?: string;
  text?: string;
  enabled?: boolean;     // default true
  checked?: boolean;     // present: a check item
  separator?: boolean;
  items?: MenuItem[];    // a submenu
}

/**
 * Pops a native menu up in the current window at a position measured from the
 * window's top-left corner in physical pixels (CSS pixels times the scale factor)
 * and answers the chosen item's id, or null when the menu closed without a choice.
 * A malformed description rejects with the reason.
 */
export function popupMenu(items: MenuItem[], at: Position): Promise<string | null> {
  return invoke<string | null>('plugin:menu|popup', { items, x: at.x, y: at.y });
}

export const clipboard = {
  writeText: (text: string) => invoke<void>('plugin:clipboard|write_text', { text }),
  readText: () => invoke<string | null>('plugin:clipboard|read_text'),
};

// End-to-end tests drive any command and observe events through this; it exists
// only when the program runs under automation.
if (api?.automation) {
  (globalThis as Record<string, unknown>).quelp = Object.freeze({ invoke, listen, emit, label: api.label, settings: pageSettings });
}
