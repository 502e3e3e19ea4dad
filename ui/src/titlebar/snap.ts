// Window snapping: while a secondary window is dragged by its title bar, a pause
// of the pointer pulls it flush to the nearest edge of one of its neighbours.
import { log as frameLog, type Level } from '../frame/log';
import {
  currentWindow,
  inShell,
  windowByLabel,
  type Monitor,
  type Position,
  type Rect,
  type Size,
  type Unlisten,
} from '../shell';
import { dragging, onDragEnd } from './drag';

/** How close two edges must be to snap, physical pixels. */
export const SNAP_TOLERANCE = 20;
/** Quiet time after the last move of a drag before a snap runs. */
export const SNAP_DEBOUNCE_MS = 110;

/** Each secondary window's neighbours; the order decides ties. */
export const NEIGHBOURS: Readonly<Record<string, readonly string[]>> = Object.freeze({
  playlist: ['main', 'tube', 'library', 'equalizer', 'turntable', 'lyrics', 'youtube-web'],
  library: ['playlist', 'tube', 'main', 'equalizer', 'turntable', 'lyrics', 'youtube-web'],
  lyrics: ['main', 'playlist', 'library', 'tube', 'equalizer', 'turntable', 'options', 'youtube-web'],
  equalizer: ['main', 'playlist', 'library', 'tube', 'options', 'turntable', 'lyrics', 'youtube-web'],
  tube: ['main', 'playlist', 'library', 'equalizer', 'turntable', 'lyrics', 'youtube-web'],
  turntable: ['main', 'playlist', 'library', 'tube', 'equalizer', 'options', 'lyrics', 'youtube-web'],
  options: ['main', 'playlist', 'library', 'tube', 'equalizer', 'turntable', 'lyrics', 'youtube-web'],
  deconstruct: ['main', 'playlist', 'library', 'tube', 'equalizer', 'turntable', 'lyrics', 'options'],
});

export interface Snapped {
  x: number;
  y: number;
  held: boolean;
}

const near = (a: number, b: number) => Math.abs(a - b) <= SNAP_TOLERANCE;

/**
 * Where window `e` lands against neighbour `t`: flush against one of its edges
 * (`held`), with parallel edges aligned when they are close too.
 */
export function snapRect(e: Rect, t: Rect): Snapped {
  let { x, y } = e;
  let held = false;
  const eRight = e.x + e.width;
  const eBottom = e.y + e.height;
  const tRight = t.x + t.width;
  const tBottom = t.y + t.height;

  // Side by side vertically: above or below the neighbour.
  if (e.x <= tRight + SNAP_TOLERANCE && eRight >= t.x - SNAP_TOLERANCE) {
    held = true;
    if (near(y, tBottom)) y = tBottom;
    else if (near(eBottom, t.y)) y = t.y - e.height;
    else held = false;
  }
  // Side by side horizontally: left or right of the neighbour.
  if (e.y <= tBottom + SNAP_TOLERANCE && eBottom >= t.y - SNAP_TOLERANCE) {
    if (near(x, tRight)) {
      x = tRight;
      held = true;
    } else if (near(eRight, t.x)) {
      x = t.x - e.width;
      held = true;
    }
  }
  if (held) {
    if (near(x, t.x)) x = t.x;
    else if (near(x + e.width, tRight)) x = tRight - e.width;
    if (near(y, t.y)) y = t.y;
    else if (near(y + e.height, tBottom)) y = tBottom - e.height;
  }
  return { x, y, held };
}

/**
 * The work area that keeping a window on screen uses for `r`: the one that
 * overlaps it most, the later of equal ones (as the back end chooses).
 */
export function workAreaFor(r: Rect, monitors: readonly Monitor[]): Rect | null {
  let best: Rect | null = null;
  let bestArea = -1;
  for (const { work } of monitors) {
    const w = Math.max(0, Math.min(r.x + r.width, work.x + work.width) - Math.max(r.x, work.x));
    const h = Math.max(0, Math.min(r.y + r.height, work.y + work.height) - Math.max(r.y, work.y));
    if (w * h >= bestArea) {
      best = work;
      bestArea = w * h;
    }
  }
  return best;
}

/**
 * A window snapped flush against neighbour `t` at `p` that would leave the work
 * area across that edge takes the neighbour's other side when it fits there:
 * keeping it on screen would otherwise push it back over the neighbour.
 */
export function keepBeside(p: Position, size: Size, t: Rect, work: Rect): Position {
  const flip = (at: number, len: number, start: number, end: number, lo: number, hi: number) => {
    if (at >= lo && at + len <= hi) return at;
    const other = at === end ? start - len : at + len === start ? end : null;
    return other !== null && other >= lo && other + len <= hi ? other : at;
  };
  return {
    x: flip(p.x, size.width, t.x, t.x + t.width, work.x, work.x + work.width),
    y: flip(p.y, size.height, t.y, t.y + t.height, work.y, work.y + work.height),
  };
}

export interface SnapDeps {
  inShell: boolean;
  onMoved(handler: (p: Position) => void): Unlisten;
  /** Whether a title-bar drag of this window runs. */
  dragging(): boolean;
  /** Calls `handler` when a title-bar drag of this window ends; the end waits for it. */
  onDragEnd(handler: () => void | Promise<void>): Unlisten;
  isFocused(): Promise<boolean>;
  outerPosition(): Promise<Position>;
  outerSize(): Promise<Size>;
  exists(label: string): Promise<boolean>;
  isVisible(label: string): Promise<boolean>;
  outerRect(label: string): Promise<Rect>;
  setPosition(x: number, y: number): Promise<void>;
  monitors(): Promise<Monitor[]>;
  log(level: Level, text: string): void;
}

const shellDeps: SnapDeps = {
  inShell,
  onMoved: (h) => currentWindow.onMoved(h),
  dragging,
  onDragEnd,
  isFocused: () => currentWindow.isFocused(),
  outerPosition: () => currentWindow.outerPosition(),
  outerSize: () => currentWindow.outerSize(),
  exists: (l) => windowByLabel(l).exists(),
  isVisible: (l) => windowByLabel(l).isVisible(),
  outerRect: (l) => windowByLabel(l).outerRect(),
  setPosition: (x, y) => currentWindow.setPosition(x, y),
  monitors: () => currentWindow.monitors(),
  log: frameLog,
};

async function snapOnce(at: Position, labels: readonly string[], d: SnapDeps): Promise<void> {
  if (!(await d.isFocused())) return;
  const size = await d.outerSize();
  const e: Rect = { x: at.x, y: at.y, width: size.width, height: size.height };
  let best: { x: number; y: number; distance: number; t: Rect } | null = null;
  for (const label of labels) {
    if (!(await d.exists(label)) || !(await d.isVisible(label))) continue;
    const t = await d.outerRect(label);
    const s = snapRect(e, t);
    if (!s.held) continue;
    const distance = Math.abs(s.x - e.x) + Math.abs(s.y - e.y);
    // Already flush against a neighbour: stay, whatever the others would pull.
    if (distance === 0) return;
    if (best === null || distance < best.distance) best = { x: s.x, y: s.y, distance, t };
  }
  if (!best) return;
  const snapped = best;
  // Without the monitors the snap still holds; only the other side is not tried.
  const work = await d.monitors().then(
    (m) => workAreaFor({ ...size, x: snapped.x, y: snapped.y }, m),
    () => null,
  );
  const p = work ? keepBeside(snapped, size, snapped.t, work) : snapped;
  await d.setPosition(p.x, p.y);
}

/**
 * Starts snapping the current window to `labels` during its title-bar drags;
 * answers the function that stops it.
 */
export function snapWindow(labels: readonly string[], deps: SnapDeps = shellDeps): () => void {
  if (!deps.inShell) return () => {};
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running: Promise<void> | null = null;
  let last: Position = { x: 0, y: 0 };
  let movedInDrag = false;

  const snap = (at: () => Promise<Position>) => {
    running = at()
      .then((p) => snapOnce(p, labels, deps))
      .catch((e) => deps.log('error', `przyciąganie okna nie powiodło się: ${e}`))
      .finally(() => (running = null));
    return running;
  };

  const fire = () => {
    timer = null;
    if (running) return;
    const at = last;
    void snap(async () => at);
  };

  const arm = () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(fire, SNAP_DEBOUNCE_MS);
  };

  const unlisten = deps.onMoved((p) => {
    if (!deps.dragging() || !p || !Number.isFinite(p.x) || !Number.isFinite(p.y)) return;
    last = { x: p.x, y: p.y };
    movedInDrag = true;
    arm();
  });

  // Some window managers focus a window only when its move ends, so a pause
  // during the drag found it unfocused: the release gets its own snap, after the
  // same quiet time. It starts from where the window is by then (the last move
  // event may be older than the window manager's last word) and the drag's end
  // waits for it.
  const unlistenEnd = deps.onDragEnd(async () => {
    if (!movedInDrag) return;
    movedInDrag = false;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    await new Promise((r) => setTimeout(r, SNAP_DEBOUNCE_MS));
    while (running) await running;
    await snap(() => deps.outerPosition());
  });

  return () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    unlisten();
    unlistenEnd();
  };
}
