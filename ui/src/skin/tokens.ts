// The tokens the page styles read, each with the kind its value must be. A
// token name outside this table has no effect, whatever the back end let through.

import table from './tokens.json';

export type TokenKind =
  | 'color'
  | 'rgb'
  | 'font'
  | 'length'
  | 'paint'
  | 'shadow'
  | 'filter'
  | 'position'
  | 'size'
  | 'slice'
  | 'repeat';

export interface TokenRow {
  name: string;
  kind: TokenKind;
}

// The names by kind live in tokens.json, which the back end also builds the skin
// guide from, so the guide lists exactly the tokens the pages read.
const BY_KIND: Record<TokenKind, readonly string[]> = table;

export const SKIN_TOKENS: readonly TokenRow[] = (Object.keys(BY_KIND) as TokenKind[]).flatMap((kind) =>
  BY_KIND[kind].map((name) => ({ name, kind })),
);

/** The image slots and the root properties the page styles read them from. */
export const SKIN_IMAGE_VARS: readonly { slot: string; property: string }[] = [
  { slot: 'backdrop', property: '--backdrop-image' },
  { slot: 'backdrop-main', property: '--backdrop-main-image' },
  { slot: 'screen', property: '--screen-image' },
  { slot: 'playlist', property: '--playlist-image' },
  { slot: 'frame', property: '--frame-image' },
  { slot: 'thumb', property: '--thumb-image' },
  { slot: 'corner-top', property: '--corner-top-image' },
  { slot: 'corner-bottom', property: '--corner-bottom-image' },
  { slot: 'logo', property: '--logo-image' },
  { slot: 'titlebar-left', property: '--titlebar-left-image' },
  { slot: 'titlebar-right', property: '--titlebar-right-image' },
  { slot: 'title-side', property: '--title-side-image' },
];
