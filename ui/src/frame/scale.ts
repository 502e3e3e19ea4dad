// Keeps every page, designed at one size, scaled to the window's inner area
// inside the skin's frame.

export interface FrameBox {
  innerWidth: number;
  innerHeight: number;
  horizontal: number; // left + right border and padding of the body
  vertical: number;
}

const DEFAULT_SCALE = 0.625;

/** The inline `--scale`, or null when the style sheet's value applies. */
export function computeScale(base: number, box: FrameBox): number | null {
  if (box.horizontal === 0 && box.vertical === 0) return null;
  const w = box.innerWidth > 0 ? (box.innerWidth - box.horizontal) / box.innerWidth : 1;
  const h = box.innerHeight > 0 ? (box.innerHeight - box.vertical) / box.innerHeight : 1;
  return base * Math.max(0.1, Math.min(w, h));
}

let base: number | null = null;

function px(v: string): number {
  const n = parseFloat(v);
  return Number.isFinite(n) ? n : 0;
}

export function rescale(): void {
  const root = document.documentElement;
  if (base === null) {
    const declared = parseFloat(getComputedStyle(root).getPropertyValue('--scale'));
    base = Number.isFinite(declared) && declared > 0 ? declared : DEFAULT_SCALE;
  }
  const s = getComputedStyle(document.body);
  const box: FrameBox = {
    innerWidth: window.innerWidth,
    innerHeight: window.innerHeight,
    horizontal: px(s.borderLeftWidth) + px(s.borderRightWidth) + px(s.paddingLeft) + px(s.paddingRight),
    vertical: px(s.borderTopWidth) + px(s.borderBottomWidth) + px(s.paddingTop) + px(s.paddingBottom),
  };
  const scale = computeScale(base, box);
  if (scale === null) root.style.removeProperty('--scale');
  else root.style.setProperty('--scale', String(scale));
}
