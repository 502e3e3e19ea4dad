import { describe, expect, it } from 'vitest';
import { UI_TEXT, type Lang } from '../i18n';
import { SCENE_PRELUDE } from './scene/shaders';
import { VisualsStore, validKind, type VisualsDeps } from './store.svelte';
import type { VisualPack } from './types';

interface Opts {
  lang?: Lang;
  random?: () => number;
  /** Answers of `visual_packs` call by call; a string is a refusal. */
  answers?: unknown[];
}

function store(packs: unknown, opts: Opts = {}) {
  const logs: string[] = [];
  const listeners = new Map<string, () => void>();
  let calls = 0;
  const deps: VisualsDeps = {
    inShell: true,
    invoke: <T>(cmd: string) => {
      calls++;
      if (cmd !== 'visual_packs') return Promise.reject(`unexpected ${cmd}`);
      const answer = opts.answers ? opts.answers.shift() : packs;
      return typeof answer === 'string' ? Promise.reject(answer) : Promise.resolve(answer as T);
    },
    listen: (name, h) => {
      listeners.set(name, h as () => void);
      return () => {};
    },
    log: (level, text) => logs.push(`${level}: ${text}`),
    lang: () => opts.lang ?? 'pl',
    dictionary: () => UI_TEXT[opts.lang ?? 'pl'],
    random: opts.random ?? (() => 0),
  };
  return { s: new VisualsStore(deps), logs, listeners, calls: () => calls };
}

const keys = (s: VisualsStore) => s.presets.map((p) => p.key);
const BUILT_IN = ['random', 'logo', 'logoWave', 'logoTunnel', 'eclipse', 'eclipseEmber', 'eclipseIce'];

describe('VisualsStore presets', () => {
  it('puts the built-ins first, then the packs by order and id', async () => {
    const packs: VisualPack[] = [
      { id: 'zeta', presets: [{ key: 'z1', paint: 'bars' }] },
      { id: 'beta', order: 2, presets: [{ key: 'b1', paint: 'rose' }] },
      { id: 'alfa', order: 2, presets: [{ key: 'a1', paint: 'ring' }] },
      { id: 'first', order: -1, presets: [{ key: 'f1', paint: 'stars' }] },
    ];
    const { s } = store(packs);
    await s.load();
    expect(s.packs.map((p) => p.id)).toEqual(['first', 'alfa', 'beta', 'zeta']);
    expect(keys(s)).toEqual([...BUILT_IN, 'f1', 'a1', 'b1', 'z1']);
  });

  it.each([
    ['a key already taken by a built-in', { key: 'logo', paint: 'bars' }],
    ['an unknown paint', { key: 'odd', paint: 'teapot' }],
    ['a scene that no pack registered', { key: 'lost', paint: 'gl', scene: 'nowhere' }],
    ['a scene preset without a scene', { key: 'bare', paint: 'gl' }],
    ['a key with a space', { key: 'two words', paint: 'bars' }],
    ['a key with a non-ASCII letter', { key: 'zażółć', paint: 'bars' }],
    ['an empty key', { key: '', paint: 'bars' }],
    ['a key of 65 bytes', { key: 'k'.repeat(65), paint: 'bars' }],
    ['a key that is no text', { key: 7, paint: 'bars' }],
    ['no object at all', 'bars'],
  ])('leaves out %s', async (_what, preset) => {
    const { s } = store([{ id: 'p', presets: [preset, { key: 'kept', paint: 'bars' }] }]);
    await s.load();
    expect(keys(s)).toEqual([...BUILT_IN, 'kept']);
  });

  it('takes a key of 64 allowed bytes', async () => {
    const key = 'A-_9'.repeat(16);
    const { s } = store([{ id: 'p', presets: [{ key, paint: 'bars' }] }]);
    await s.load();
    expect(keys(s).at(-1)).toBe(key);
    expect(validKind(key)).toBe(true);
  });

  it('keeps the preset of the earlier pack when two packs offer one key', async () => {
    const { s } = store([
      { id: 'b', presets: [{ key: 'same', paint: 'rose' }] },
      { id: 'a', presets: [{ key: 'same', paint: 'bars' }, { key: 'same', paint: 'ring' }] },
    ]);
    await s.load();
    expect(s.presets.filter((p) => p.key === 'same')).toEqual([{ key: 'same', paint: 'bars' }]);
  });

  it('gives the scene name to the pack listed first, before the packs are sorted', async () => {
    const { s } = store([
      { id: 'zz', order: 9, scenes: { nebula: 'void main(){/*zz*/}', eclipse: 'void main(){}' }, presets: [] },
      { id: 'aa', order: 1, scenes: { nebula: 'void main(){/*aa*/}' }, presets: [{ key: 'neb', paint: 'gl', scene: 'nebula' }] },
    ]);
    await s.load();
    expect(s.sceneSource('nebula')).toBe(`${SCENE_PRELUDE}\nvoid main(){/*zz*/}`);
    expect(keys(s)).toContain('neb');
    // The built-in scene is never replaced.
    expect(s.sceneSource('eclipse')).not.toContain('void main(){}');
  });

  it('keeps the old packs when loading fails', async () => {
    const { s, logs } = store(null, { answers: [[{ id: 'p', presets: [{ key: 'x', paint: 'bars' }] }], 'brak folderu'] });
    await s.load();
    await s.load();
    expect(keys(s)).toEqual([...BUILT_IN, 'x']);
    expect(logs).toEqual(['warn: nie mogę wczytać pakietów wizualizacji: brak folderu']);
  });

  it('reloads on every "plugins:changed"', async () => {
    const { s, listeners, calls } = store([{ id: 'p', presets: [{ key: 'x', paint: 'bars' }] }]);
    await s.start();
    await s.start();
    expect(listeners.has('plugins:changed')).toBe(true);
    listeners.get('plugins:changed')!();
    expect(calls()).toBe(3);
  });
});

describe('VisualsStore families', () => {
  it('follows the preset order, each family at the place of its head', async () => {
    const { s } = store([
      {
        id: 'p',
        presets: ['a', 'b', 'c', 'd', 'e'].map((key) => ({ key, paint: 'bars' })),
        groups: [
          ['c', 'a', 'ghost'], // filed under c, although a comes first among the presets
          ['ghost'], // nothing left: dropped
          ['d', 'e'],
          ['d', 'b'], // the same head replaces [d, e]; e stays grouped
          'not a group',
        ],
      },
    ]);
    await s.load();
    expect(s.families).toEqual([
      ['random'],
      ['logo', 'logoWave', 'logoTunnel'],
      ['eclipse', 'eclipseEmber', 'eclipseIce'],
      ['c', 'a'],
      ['d', 'b'],
    ]);
    expect(s.familyOf('a')).toBe(3);
    expect(s.familyOf('eclipseIce')).toBe(2);
    expect(s.familyOf('nothing')).toBe(0);
  });

  it('lets a pack group take in a built-in family', async () => {
    const { s } = store([{ id: 'p', presets: [{ key: 'logoFire', paint: 'logo' }], groups: [['logo', 'logoFire']] }]);
    await s.load();
    expect(s.families[1]).toEqual(['logo', 'logoFire']);
    expect(s.families.flat()).not.toContain('logoWave');
  });
});

describe('VisualsStore lookups', () => {
  const packs = [
    { id: 'b', presets: [{ key: 'x', paint: 'bars' }], names: { pl: { presets: { x: 'Iks B', logo: 'Nie' } } } },
    {
      id: 'a',
      presets: [{ key: 'y', paint: 'bars' }],
      names: { en: { presets: { y: 'Why' }, variants: { y: '' } }, pl: { presets: { x: 'Iks A', y: 'Igrek' }, variants: { y: 'Wersja' } } },
    },
  ];

  it.each([
    // lang, key, name, variant
    ['pl', 'logoWave', 'Logo — fala', 'Fala'],
    ['en', 'logoWave', 'Logo — wave', 'Wave'],
    ['pl', 'x', 'Iks A', null], // the first pack in sorted order wins
    ['pl', 'y', 'Igrek', 'Wersja'],
    // A pack with an English table is read only there, without falling back per key.
    ['en', 'y', 'Why', null],
    ['en', 'x', 'Iks B', null],
    ['pl', 'unknown', 'unknown', null],
    ['pl', 'random', 'Losowo', null],
  ] as const)('in %s names %s', async (lang, key, name, variant) => {
    const { s } = store(packs, { lang });
    await s.load();
    expect(s.name(key)).toBe(name);
    expect(s.variant(key)).toBe(variant);
  });

  it('shows logo for a key that is no preset', () => {
    const { s } = store([]);
    expect(s.preset('uninstalledPackKey').key).toBe('logo');
    expect(s.preset('logoTunnel').key).toBe('logoTunnel');
  });

  it('never rolls random itself, and reaches every other preset', () => {
    let r = 0;
    const { s } = store([], { random: () => r });
    const seen = new Set<string>();
    for (r = 0; r < 1; r += 0.01) seen.add(s.roll().key);
    r = 0.9999999;
    seen.add(s.roll().key);
    expect([...seen].sort()).toEqual(BUILT_IN.filter((k) => k !== 'random').sort());
  });

  it('shows and rolls no scene once the GPU is lost', async () => {
    let r = 0;
    const { s } = store([{ id: 'p', presets: [{ key: 'bars', paint: 'bars' }] }], { random: () => r });
    await s.load();
    expect(s.preset('eclipseEmber').key).toBe('eclipseEmber');
    s.loseGpu();
    expect(s.preset('eclipseEmber').key).toBe('logo');
    expect(s.preset('bars').key).toBe('bars');
    const seen = new Set<string>();
    for (r = 0; r < 1; r += 0.01) seen.add(s.roll().key);
    expect([...seen].sort()).toEqual(['bars', 'logo', 'logoTunnel', 'logoWave']);
    // The menus still offer the scenes; only what is shown changes.
    expect(s.families[2]).toEqual(['eclipse', 'eclipseEmber', 'eclipseIce']);
  });
});
