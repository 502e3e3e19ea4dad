// The title-bar drag: the back end hears when a drag of this window begins and
// ends, so it can carry docked windows along and keep windows on screen.
import { log as frameLog, type Level } from '../frame/log';
import { currentWindow, inShell, invoke, shellLabel } from '../shell';

export interface DragDeps {
  inShell: boolean;
  label: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The shell's native move; settles when the pointer button is released. */
  startDragging(): Promise<void>;
  log(level: Level, text: string): void;
}

export class WindowDrag {
  #deps: DragDeps;
  #mark = false;
  #ended = new Set<() => void | Promise<void>>();

  constructor(deps: DragDeps) {
    this.#deps = deps;
  }

  /** Whether a title-bar drag of this window runs. */
  get dragging(): boolean {
    return this.#mark;
  }

  /**
   * Runs `handler` each time a drag of this window ends, whatever its outcome; the
   * back end hears of the end once every handler has settled.
   */
  onEnd(handler: () => void | Promise<void>): () => void {
    this.#ended.add(handler);
    return () => this.#ended.delete(handler);
  }

  /** One drag from press to release; never throws. */
  async run(): Promise<void> {
    const d = this.#deps;
    if (!d.inShell || this.#mark) return;
    this.#mark = true;
    try {
      await d.invoke('window_drag_started', { label: d.label });
      await d.startDragging();
    } catch (e) {
      d.log('error', `nie mogę przeciągnąć okna: ${e}`);
    } finally {
      this.#mark = false;
      // A snap at the release comes before the back end keeps the window on
      // screen, so that it cannot put the window back where it was let go.
      await Promise.allSettled([...this.#ended].map(async (h) => h()));
      await d.invoke('window_drag_finished', { label: d.label }).catch(() => {});
    }
  }
}

// One drag per page: its window is the page's window.
const pageDrag = new WindowDrag({
  inShell,
  label: shellLabel ?? 'main',
  invoke,
  startDragging: () => currentWindow.startDragging(),
  log: frameLog,
});

export const dragging = (): boolean => pageDrag.dragging;
export const onDragEnd = (handler: () => void | Promise<void>): (() => void) => pageDrag.onEnd(handler);
export const dragWindow = (): Promise<void> => pageDrag.run();
