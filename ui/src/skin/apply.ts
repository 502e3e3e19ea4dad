// Applying a skin in this page: inline custom properties on the root element
// over the style sheet's defaults, which are the classic look.
import { own } from '../frame/own';
import { isImageDataUrl, isTokenValid, type Supports } from './valid';
import { SKIN_IMAGE_VARS, SKIN_TOKENS } from './tokens';
import { updateScale } from './scale';

export interface Skin {
  id: string;
  name: string;
  tokens: Record<string, string>;
  images: Record<string, string>;
  glass: Record<string, string> | null;
}

export interface StyleTarget {
  style: Pick<CSSStyleDeclaration, 'setProperty' | 'removeProperty'>;
  dataset: Record<string, string | undefined>;
}

/** Sets the skin's properties on `root` and removes every other one. */
export function applySkinTo(root: StyleTarget, skin: Skin | null | undefined, supports?: Supports): void {
  // Glass tokens win on every platform: without native glass the page paints it.
  const merged: Record<string, string> = { ...(skin?.tokens ?? {}), ...(skin?.glass ?? {}) };
  for (const row of SKIN_TOKENS) {
    const value = own(merged, row.name);
    if (value !== undefined && isTokenValid(row.kind, value, supports)) root.style.setProperty(`--${row.name}`, value);
    else root.style.removeProperty(`--${row.name}`);
  }
  const images = skin?.images ?? {};
  let backdrop = false;
  for (const { slot, property } of SKIN_IMAGE_VARS) {
    const value = own(images, slot);
    if (isImageDataUrl(value)) root.style.setProperty(property, `url("${value}")`);
    else root.style.removeProperty(property);
    if (slot === 'backdrop') backdrop = isImageDataUrl(value);
  }
  // The secondary windows' panels let a backdrop show (the style sheet reads this).
  if (backdrop) root.dataset.backdrop = '';
  else delete root.dataset.backdrop;
  root.dataset.skin = skin?.id ?? '';
}

export function applySkin(skin: Skin | null | undefined): void {
  applySkinTo(document.documentElement, skin);
  updateScale();
}
