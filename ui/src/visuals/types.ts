// The shapes the visualiser's preset registry, its paints and its GPU renderer share.

export const PAINTS = [
  'ring', 'bars', 'scope', 'lissajous', 'spiral', 'rose', 'moire', 'wormhole', 'sphere', 'mesh',
  'stars', 'blobs', 'rain', 'lattice', 'logo', 'flow', 'aurora', 'polytunnel', 'attractor', 'gl',
] as const;
export type PaintName = (typeof PAINTS)[number];

export interface Feedback {
  turn?: number;
  zoom?: number;
  fade?: number;
  kick?: number;
}

export interface Hue {
  start?: number;
  drift?: number;
  spread?: number;
  light?: number;
  sat?: number;
}

export interface React {
  swell?: number;
  punch?: number;
  spin?: number;
}

/** One entry of a preset list; a pack's `visuals.json` presets have the same shape. */
export interface VisualPreset {
  key: string;
  paint: PaintName;
  scene?: string;
  look?: number;
  arms?: number;
  every?: number;
  layers?: number;
  size?: number;
  weight?: number;
  turns?: number;
  glow?: number;
  mirror?: number;
  feedback?: Feedback;
  hue?: Hue;
  react?: React;
}

export interface PackNames {
  presets?: Record<string, string>;
  variants?: Record<string, string>;
}

/** A visual pack document as `visual_packs` answers it (every key the file holds). */
export interface VisualPack {
  id: string;
  version?: string;
  order?: number;
  name?: Record<string, string>;
  names?: Record<string, PackNames>;
  presets?: unknown[];
  groups?: unknown[];
  scenes?: Record<string, unknown>;
  [key: string]: unknown;
}

/** The reaction values of a screen; they carry over from preset to preset. */
export interface Reaction {
  level: number;
  punch: number;
  spin: number;
  hue: number;
  frame: number;
}
