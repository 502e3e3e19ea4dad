// Lit controls cast a soft glow onto the rims of nearby panels; so does a slider
// under the pointer. One update per animation frame, however many ask for it.
import './lighting.css';
import { lightLayers, type Box } from './logic';

let pointerLight: { x: number; y: number } | null = null;
let scheduled = false;

function box(r: DOMRect): Box {
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

function update() {
  scheduled = false;
  const root = document.getElementById('app');
  if (!root) return;
  const rootRect = root.getBoundingClientRect();
  const scale = root.offsetWidth > 0 ? rootRect.width / root.offsetWidth : 1;
  if (!(scale > 0)) return;

  const sources = [...root.querySelectorAll<HTMLElement>('.emits-light')].map((el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  if (pointerLight) sources.push(pointerLight);

  const targets = [...root.querySelectorAll<HTMLElement>('.lightable')];
  // Read every rectangle first, then write, so the page lays out once.
  const rects = sources.length > 0 ? targets.map((el) => box(el.getBoundingClientRect())) : [];
  targets.forEach((el, i) => {
    if (sources.length === 0) el.style.removeProperty('--light-layers');
    else el.style.setProperty('--light-layers', lightLayers(sources, rects[i], scale));
  });
}

/** Schedules one lighting update of the page at the next animation frame. */
export function requestLightUpdate(): void {
  if (scheduled || typeof requestAnimationFrame === 'undefined') return;
  scheduled = true;
  requestAnimationFrame(update);
}

/** The pointer light of a slider (viewport coordinates), or none. */
export function setPointerLight(point: { x: number; y: number } | null): void {
  if (point === null && pointerLight === null) return;
  pointerLight = point;
  requestLightUpdate();
}
