// The visualiser's preset registry, shared by the screen and options windows:
// the built-in presets, what the installed visual packs add, the families the
// menus offer and the scene sources.
import { log as frameLog, type Level } from '../frame/log';
import { own } from '../frame/own';
import { language, type Dictionary, type Lang } from '../i18n';
import { inShell, invoke, listen, type Unlisten } from '../shell';
import { ECLIPSE_SCENE, SCENE_PRELUDE } from './scene/shaders';
import { PAINTS, type PackNames, type VisualPack, type VisualPreset } from './types';

export const BUILT_IN_PRESETS: readonly VisualPreset[] = [
  { key: 'random', paint: 'ring' },
  { key: 'logo', paint: 'logo', hue: { start: 96, drift: 0.2, spread: 20 }, react: { swell: 1 } },
  {
    key: 'logoWave',
    paint: 'logo',
    layers: 96,
    size: 0.66,
    feedback: { turn: 0, zoom: 1.006, fade: 0.32 },
    hue: { start: 190, drift: 0.5, spread: 40 },
    react: { swell: 2.6 },
  },
  {
    key: 'logoTunnel',
    paint: 'logo',
    layers: 48,
    size: 0.34,
    feedback: { turn: 0.012, zoom: 1.06, fade: 0.3, kick: 0.03 },
    hue: { start: 300, drift: 1, spread: 60 },
    react: { spin: 1.4, swell: 1.2 },
  },
  { key: 'eclipse', paint: 'gl', scene: 'eclipse', look: 0 },
  { key: 'eclipseEmber', paint: 'gl', scene: 'eclipse', look: 1 },
  { key: 'eclipseIce', paint: 'gl', scene: 'eclipse', look: 2 },
];

export const BUILT_IN_GROUPS: readonly (readonly string[])[] = [
  ['logo', 'logoWave', 'logoTunnel'],
  ['eclipse', 'eclipseEmber', 'eclipseIce'],
];

export const PLUGINS_CHANGED = 'plugins:changed';

export interface VisualsDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  log(level: Level, text: string): void;
  lang(): Lang;
  dictionary(): Dictionary;
  random(): number;
}

const shellDeps: VisualsDeps = {
  inShell,
  invoke,
  listen,
  log: frameLog,
  lang: () => language.lang,
  dictionary: () => language.t,
  random: Math.random,
};

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

const PAINT_NAMES: ReadonlySet<string> = new Set(PAINTS);

/** The back end's rule for a visual kind: 1 to 64 bytes of ASCII letters, digits, '-' and '_'. */
export function validKind(key: string): boolean {
  return /^[A-Za-z0-9_-]{1,64}$/.test(key);
}

// Packs by `order` ascending; where either has none (or the difference is not
// a number), by id in locale order.
function comparePacks(a: VisualPack, b: VisualPack): number {
  const d = Number(a.order) - Number(b.order);
  if (typeof a.order === 'number' && typeof b.order === 'number' && Number.isFinite(d) && d !== 0) return d;
  return String(a.id).localeCompare(String(b.id));
}

function packTable(pack: VisualPack, lang: Lang): PackNames | null {
  const names = pack.names;
  if (!isObject(names)) return null;
  const table = own(names, lang) ?? names.pl;
  return isObject(table) ? (table as PackNames) : null;
}

export class VisualsStore {
  packs = $state<VisualPack[]>([]);
  /** False once this page lost its GPU: `gl` presets are then never shown or rolled. */
  gpuAvailable = $state(true);
  #scenes = $state<Record<string, string>>({ eclipse: ECLIPSE_SCENE });

  readonly presets: VisualPreset[] = $derived.by(() => {
    const out: VisualPreset[] = [...BUILT_IN_PRESETS];
    const taken = new Set(out.map((p) => p.key));
    for (const pack of this.packs) {
      if (!Array.isArray(pack.presets)) continue;
      for (const p of pack.presets) {
        if (!isObject(p) || typeof p.key !== 'string' || typeof p.paint !== 'string') continue;
        // A key the back end would refuse could never be chosen, only reported as frozen.
        if (!validKind(p.key) || taken.has(p.key) || !PAINT_NAMES.has(p.paint)) continue;
        if (p.paint === 'gl' && !(typeof p.scene === 'string' && this.hasScene(p.scene))) continue;
        taken.add(p.key);
        out.push(p as unknown as VisualPreset);
      }
    }
    return out;
  });

  /** The menus' choices: each a list of keys, the first naming the family. */
  readonly families: string[][] = $derived.by(() => {
    const keys = new Set(this.presets.map((p) => p.key));
    const groups: unknown[] = [...BUILT_IN_GROUPS];
    for (const pack of this.packs) if (Array.isArray(pack.groups)) groups.push(...pack.groups);
    const filed = new Map<string, string[]>();
    const grouped = new Set<string>();
    for (const g of groups) {
      if (!Array.isArray(g)) continue;
      const kept = g.filter((k): k is string => typeof k === 'string' && keys.has(k));
      if (kept.length === 0) continue;
      filed.set(kept[0], kept);
      for (const k of kept) grouped.add(k);
    }
    const out: string[][] = [];
    for (const p of this.presets) {
      const family = filed.get(p.key);
      if (family) out.push(family);
      else if (!grouped.has(p.key)) out.push([p.key]);
    }
    return out;
  });

  /** The families this page can show: without the GPU, scene presets are left out. */
  readonly offered: string[][] = $derived.by(() => {
    if (this.gpuAvailable) return this.families;
    const scenes = new Set(this.presets.filter((p) => p.paint === 'gl').map((p) => p.key));
    return this.families.map((f) => f.filter((k) => !scenes.has(k))).filter((f) => f.length > 0);
  });

  #deps: VisualsDeps;
  #started = false;

  constructor(deps: VisualsDeps = shellDeps) {
    this.#deps = deps;
  }

  hasScene(name: string): boolean {
    return Object.hasOwn(this.#scenes, name);
  }

  /** The complete source of a scene, prelude included. */
  sceneSource(name: string): string | undefined {
    return this.hasScene(name) ? this.#scenes[name] : undefined;
  }

  /** The preset of a key; `logo` for an unknown key, and for a scene while the GPU is lost. */
  preset(key: string): VisualPreset {
    const found = this.presets.find((p) => p.key === key);
    if (found && (found.paint !== 'gl' || this.gpuAvailable)) return found;
    return this.presets.find((p) => p.key === 'logo')!;
  }

  /**
   * The key the menus take a kind for: the preset it shows, so a scene without the
   * GPU reads as the logo; a kind that is no preset at all (its pack is gone) stays
   * itself, which belongs to no family and has no versions.
   */
  menuKey(kind: string): string {
    return this.presets.some((p) => p.key === kind) ? this.preset(kind).key : kind;
  }

  /** This page cannot draw scenes any more (no context, or a scene failed). */
  loseGpu(): void {
    this.gpuAvailable = false;
  }

  familyOf(key: string): number {
    const i = this.families.findIndex((f) => f.includes(key));
    return i < 0 ? 0 : i;
  }

  /** A uniformly random preset other than `random` itself (and no scene while the GPU is lost). */
  roll(): VisualPreset {
    const pool = this.presets.filter((p) => p.key !== 'random' && (p.paint !== 'gl' || this.gpuAvailable));
    if (pool.length === 0) return this.preset('logo');
    return pool[Math.min(pool.length - 1, Math.floor(this.#deps.random() * pool.length))];
  }

  name(key: string): string {
    return this.#label('presets', key) ?? key;
  }

  variant(key: string): string | null {
    return this.#label('variants', key);
  }

  #label(section: 'presets' | 'variants', key: string): string | null {
    const text = own(this.#deps.dictionary()[section] as Record<string, unknown>, key);
    if (typeof text === 'string') return text;
    const lang = this.#deps.lang();
    for (const pack of this.packs) {
      const table = packTable(pack, lang)?.[section];
      if (!isObject(table)) continue;
      const text = own(table, key);
      if (typeof text === 'string' && text !== '') return text;
    }
    return null;
  }

  async load(): Promise<void> {
    const d = this.#deps;
    let list: unknown;
    try {
      list = await d.invoke<unknown>('visual_packs');
    } catch (e) {
      d.log('warn', `nie mogę wczytać pakietów wizualizacji: ${e}`);
      return;
    }
    const packs = Array.isArray(list) ? list.filter((p): p is VisualPack => isObject(p)) : [];
    // Scenes are registered in the order the list arrives; a name never changes hands.
    const scenes = { ...this.#scenes };
    for (const pack of packs) {
      if (!isObject(pack.scenes)) continue;
      for (const [name, text] of Object.entries(pack.scenes)) {
        if (typeof text !== 'string' || Object.hasOwn(scenes, name)) continue;
        scenes[name] = `${SCENE_PRELUDE}\n${text}`;
      }
    }
    this.#scenes = scenes;
    this.packs = [...packs].sort(comparePacks);
  }

  /** Loads once per page and again whenever the add-ons change. */
  start(): Promise<void> {
    const d = this.#deps;
    if (!d.inShell) return Promise.resolve();
    if (!this.#started) {
      this.#started = true;
      d.listen(PLUGINS_CHANGED, () => void this.load());
    }
    return this.load();
  }
}

export const visuals = new VisualsStore();
