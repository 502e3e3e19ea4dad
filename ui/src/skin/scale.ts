// The frame's scale rule: a skin's frame (border and padding of the body) shrinks
// the page so that it fits inside it.
import { computeScale, type FrameBox } from '../frame/scale';

const DEFAULT_SCALE = 0.625;
let base: number | null = null;

/** The inline --scale to set, null to remove it, undefined to leave it alone. */
export function scaleFor(baseScale: number, box: FrameBox): number | null | undefined {
  // A window not laid out yet has no size to divide by.
  if (box.innerWidth <= 0 || box.innerHeight <= 0) return undefined;
  return computeScale(baseScale, box);
}

function px(v: string): number {
  const n = parseFloat(v);
  return Number.isFinite(n) ? n : 0;
}

export function updateScale(): void {
  if (typeof document === 'undefined' || !document.body) return;
  const root = document.documentElement;
  if (base === null) {
    const declared = parseFloat(getComputedStyle(root).getPropertyValue('--scale'));
    base = Number.isFinite(declared) && declared > 0 ? declared : DEFAULT_SCALE;
  }
  const s = getComputedStyle(document.body);
  const scale = scaleFor(base, {
    innerWidth: window.innerWidth,
    innerHeight: window.innerHeight,
    horizontal: px(s.borderLeftWidth) + px(s.borderRightWidth) + px(s.paddingLeft) + px(s.paddingRight),
    vertical: px(s.borderTopWidth) + px(s.borderBottomWidth) + px(s.paddingTop) + px(s.paddingBottom),
  });
  if (scale === undefined) return;
  if (scale === null) root.style.removeProperty('--scale');
  else root.style.setProperty('--scale', String(scale));
}
