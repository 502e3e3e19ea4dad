// The equaliser's built-in presets and the event that tells the main window
// whether this window is shown. The names come from the dictionary's
// `eq.presets`, under the same keys.

/** Emitted with the answer of `eq_toggle`; the main window lights its EQ button. */
export const EQ_VISIBLE = 'eq:visible';

export type PresetKey =
  | 'flat'
  | 'rock'
  | 'pop'
  | 'dance'
  | 'techno'
  | 'reggae'
  | 'classical'
  | 'jazz'
  | 'club'
  | 'live'
  | 'hall'
  | 'party'
  | 'vocal'
  | 'soft'
  | 'bass'
  | 'treble'
  | 'bassTreble'
  | 'headphones'
  | 'laptop';

export interface Preset {
  key: PresetKey;
  /** Gains of bands 1 to 10 in dB. */
  gains: readonly number[];
}

// In menu order; the first that matches names the current setting.
export const PRESETS: readonly Preset[] = Object.freeze([
  { key: 'flat', gains: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] },
  { key: 'rock', gains: [5, 3, -4, -6, -2, 3, 6, 8, 8, 8] },
  { key: 'pop', gains: [-1, 3, 5, 4, 1, -1, -1, -1, 0, 0] },
  { key: 'dance', gains: [7, 6, 3, 0, 0, -3, -4, -4, 0, 0] },
  { key: 'techno', gains: [7, 5, 0, -4, -4, 0, 6, 8, 8, 7] },
  { key: 'reggae', gains: [0, 0, 0, -5, 0, 3, 4, 0, 0, 0] },
  { key: 'classical', gains: [0, 0, 0, 0, 0, 0, -5, -5, -5, -7] },
  { key: 'jazz', gains: [3, 2, 1, 2, -2, -2, 0, 1, 2, 3] },
  { key: 'club', gains: [0, 0, 3, 4, 4, 3, 2, 0, 0, 0] },
  { key: 'live', gains: [-4, 0, 3, 3, 3, 3, 2, 1, 1, 1] },
  { key: 'hall', gains: [7, 7, 4, 3, 0, -4, -4, -4, 0, 0] },
  { key: 'party', gains: [5, 5, 0, 0, 0, 0, 0, 0, 5, 5] },
  { key: 'vocal', gains: [-3, -2, 0, 3, 5, 5, 3, 1, 0, -1] },
  { key: 'soft', gains: [4, 2, 0, -2, 0, 3, 6, 7, 8, 9] },
  { key: 'bass', gains: [8, 7, 6, 3, 1, -2, -4, -5, -6, -6] },
  { key: 'treble', gains: [-6, -6, -5, -2, 1, 5, 8, 9, 9, 10] },
  { key: 'bassTreble', gains: [6, 5, 0, -4, -3, 1, 5, 7, 8, 8] },
  { key: 'headphones', gains: [4, 7, 3, -2, -1, 1, 3, 5, 7, 8] },
  { key: 'laptop', gains: [6, 8, 4, -1, -2, 1, 3, 5, 6, 6] },
] as Preset[]);
