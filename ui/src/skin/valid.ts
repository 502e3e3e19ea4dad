// Whether a token value may be applied for its kind. The browser's own feature
// query decides for everything CSS can parse; "r g b" triples are checked here.
import type { TokenKind } from './tokens';

export type Supports = (property: string, value: string) => boolean;

const PROPERTY: Record<Exclude<TokenKind, 'rgb' | 'shadow'>, string> = {
  color: 'color',
  font: 'font-family',
  length: 'border-radius',
  paint: 'background',
  filter: 'filter',
  position: 'background-position',
  size: 'background-size',
  slice: 'border-image-slice',
  repeat: 'border-image-repeat',
};

// Anything that could fetch an address or leave the declaration.
const FORBIDDEN = /url\(|image-set\(|[;{}<>\\@]/i;

function defaultSupports(property: string, value: string): boolean {
  return typeof CSS !== 'undefined' && CSS.supports(property, value);
}

export function isRgbTriple(value: string): boolean {
  const parts = value.trim().split(/\s+/);
  return parts.length === 3 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
}

export function isTokenValid(kind: TokenKind, value: string, supports: Supports = defaultSupports): boolean {
  if (typeof value !== 'string' || FORBIDDEN.test(value)) return false;
  if (kind === 'rgb') return isRgbTriple(value);
  if (kind === 'shadow') return supports('text-shadow', value) || supports('box-shadow', value);
  return supports(PROPERTY[kind], value);
}

const IMAGE_DATA_URL = /^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/=]+$/;

/** A data URL of an accepted image type, base64 with at least one character. */
export function isImageDataUrl(value: unknown): value is string {
  return typeof value === 'string' && IMAGE_DATA_URL.test(value);
}
