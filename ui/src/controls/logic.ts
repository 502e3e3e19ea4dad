// The rules behind the shared controls, free of the DOM so they can be tested.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const clamp01 = (v: number): number => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

/** How close a value must come to the snap point to be caught by it. */
export const SNAP_RANGE = 0.04;

export function applySnap(v: number, snap: number | undefined | null): number {
  return snap != null && Math.abs(v - snap) <= SNAP_RANGE ? snap : v;
}

/** The pointer's place along the slider, 0..1 (bottom up when vertical), before snapping. */
export function pointerFraction(box: Box, x: number, y: number, vertical: boolean): number {
  const raw = vertical
    ? box.height > 0
      ? (box.top + box.height - y) / box.height
      : 0
    : box.width > 0
      ? (x - box.left) / box.width
      : 0;
  return clamp01(raw);
}

// Key steps land on millionths; a value within one of the snap point is on it.
const KEY_GRAIN = 1e6;

/** The value a key press moves the slider to, or null for a key the slider leaves alone. */
export function keyedValue(value: number, key: string, shift: boolean, vertical: boolean, snap?: number | null): number | null {
  const step = shift ? 0.1 : 0.02;
  const up = vertical ? 'ArrowUp' : 'ArrowRight';
  const down = vertical ? 'ArrowDown' : 'ArrowLeft';
  if (key !== up && key !== down) return null;
  const delta = key === up ? step : -step;
  // Float steps drift (0.95 + 0.1); keep what the user sees exact.
  const next = Math.round(clamp01(value + delta) * KEY_GRAIN) / KEY_GRAIN;
  // Only a step towards the snap point is caught by it: one away from it (off the
  // point itself, say) would be pulled straight back, and the key could never leave.
  const gap = snap == null ? 0 : snap - value;
  const towards = Math.abs(gap) * KEY_GRAIN > 1 && delta * gap > 0;
  return towards ? applySnap(next, snap) : next;
}

export const PROGRESS_BLOCKS = 20;

/** Lit blocks of a progress bar that shows a fraction: at least one. */
export function litBlocks(value: number): number {
  return Math.max(1, Math.min(PROGRESS_BLOCKS, Math.ceil(clamp01(value) * PROGRESS_BLOCKS)));
}

/** The next step of an indeterminate bar: 1, 2, ... 20, then 1 again. */
export function nextRunningCount(count: number): number {
  return count >= PROGRESS_BLOCKS ? 1 : count + 1;
}

export const LIGHT_RADIUS = 80;

/**
 * The `--light-layers` value of one lit-up element: one radial light per source,
 * placed in the element's own (unscaled) pixels.
 */
export function lightLayers(sources: { x: number; y: number }[], element: Box, scale: number): string {
  return sources
    .map((s) => {
      const x = ((s.x - element.left) / scale).toFixed(1);
      const y = ((s.y - element.top) / scale).toFixed(1);
      return `radial-gradient(circle ${LIGHT_RADIUS}px at ${x}px ${y}px, var(--light-core) 0%, var(--light-edge) 30%, transparent 75%)`;
    })
    .join(', ');
}
