// @ts-expect-error the project carries no Node types; vitest runs under Node
import { readFileSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';
import { applySkinTo, type Skin, type StyleTarget } from './apply';
import { scaleFor } from './scale';
import { startSkinWith, type SkinStartDeps } from './start';
import { SKIN_IMAGE_VARS, SKIN_TOKENS } from './tokens';
import { isTokenValid, type Supports } from './valid';

// A stand-in for the web view's feature query: values the test marks as parsable.
const PARSES: Record<string, RegExp> = {
  color: /^(#[0-9a-f]{3,8}|red|transparent|rgb\(.*\)|var\(--[a-z-]+\))$/i,
  'font-family': /^[\w" ,-]+$/,
  'border-radius': /^\d+(\.\d+)?px$/,
  background: /^(#[0-9a-f]{3,8}|red|transparent|linear-gradient\(.*\))$/,
  'text-shadow': /^\d+(px)? \d+(px)? \d+px (red|#[0-9a-f]+)$/,
  'box-shadow': /^(inset )?\d+(px)? \d+(px)? \d+px (red|#[0-9a-f]+)$|^none$/,
  filter: /^drop-shadow\(.*\)$/,
  'background-position': /^(center|top|left)$/,
  'background-size': /^(cover|contain)$/,
  'border-image-slice': /^\d+( fill)?$/,
  'border-image-repeat': /^(stretch|round|repeat)$/,
};
const supports: Supports = vi.fn((p: string, v: string) => PARSES[p]?.test(v) ?? false);

function fakeRoot(): StyleTarget & { props: Map<string, string> } {
  const props = new Map<string, string>();
  return {
    props,
    dataset: {},
    style: {
      setProperty: (n: string, v: string | null) => void props.set(n, v ?? ''),
      removeProperty: (n: string) => {
        const old = props.get(n) ?? '';
        props.delete(n);
        return old;
      },
    },
  };
}

const skin = (over: Partial<Skin>): Skin => ({ id: 'disk:x', name: 'X', tokens: {}, images: {}, glass: null, ...over });

describe('token table', () => {
  it('has 253 distinct rows with the kinds counted', () => {
    expect(SKIN_TOKENS).toHaveLength(253);
    expect(new Set(SKIN_TOKENS.map((r) => r.name)).size).toBe(253);
    const count = (k: string) => SKIN_TOKENS.filter((r) => r.kind === k).length;
    expect([count('color'), count('rgb'), count('font'), count('length'), count('paint'), count('shadow')]).toEqual([
      124, 8, 5, 15, 49, 45,
    ]);
  });

  it('gives every token and image property exactly one root default', () => {
    const css: string = readFileSync(new URL('./skin.css', import.meta.url), 'utf8');
    const root = css.slice(css.indexOf(':root {'), css.indexOf('}', css.indexOf(':root {')));
    for (const name of [...SKIN_TOKENS.map((r) => r.name), ...SKIN_IMAGE_VARS.map((v) => v.property.slice(2))]) {
      const found = root.match(new RegExp(`^\\s*--${name}:`, 'gm')) ?? [];
      expect(found, name).toHaveLength(1);
    }
    expect(root).toMatch(/--scale: 0\.625;/);
  });
});

describe('isTokenValid', () => {
  it.each([
    ['color', '#3ceb3c', true],
    ['color', 'var(--accent)', true],
    ['color', 'nonsense', false],
    ['rgb', '255 176 0', true],
    ['rgb', ' 0  0 0 ', true],
    ['rgb', '255,176,0', false],
    ['rgb', '256 0 0', false],
    ['rgb', '1 2', false],
    ['rgb', '1 2 3 4', false],
    ['rgb', '0001 2 3', false],
    ['font', '"DejaVu Sans", sans-serif', true],
    ['length', '12px', true],
    ['length', 'red', false],
    ['paint', 'linear-gradient(red, blue)', true],
    ['paint', 'url(x.png)', false],
    ['paint', 'URL(x.png)', false],
    ['paint', 'image-set("http://127.0.0.1:1/x.png" 1x)', false],
    ['paint', '-webkit-Image-Set("x.png" 1x)', false],
    ['shadow', '0 0 6px red', true],
    ['shadow', 'inset 0 1px 3px #000', true],
    ['shadow', 'none', true],
    ['color', 'red; background: blue', false],
    ['color', 'red}', false],
    ['color', '@import', false],
    ['color', 're\\64', false],
    ['filter', 'drop-shadow(0 0 3px red)', true],
    ['position', 'center', true],
    ['size', 'cover', true],
    ['slice', '24 fill', true],
    ['repeat', 'round', true],
    ['repeat', 'sideways', false],
  ] as const)('%s %s -> %s', (kind, value, ok) => {
    expect(isTokenValid(kind, value, supports)).toBe(ok);
  });
});

describe('applySkinTo', () => {
  it('sets valid known tokens, drops the rest, and glass wins', () => {
    const root = fakeRoot();
    applySkinTo(
      root,
      skin({
        tokens: { accent: 'red', 'accent-rgb': '255 176 0', 'window-fill': '#111', foo: 'red', radius: 'red' },
        glass: { 'window-fill': 'transparent' },
      }),
      supports,
    );
    expect(Object.fromEntries(root.props)).toEqual({
      '--accent': 'red',
      '--accent-rgb': '255 176 0',
      '--window-fill': 'transparent',
    });
    expect(root.dataset.skin).toBe('disk:x');
  });

  it('removes what the previous skin set', () => {
    const root = fakeRoot();
    applySkinTo(root, skin({ tokens: { accent: 'red', surface: '#222' } }), supports);
    applySkinTo(root, skin({ id: 'disk:y', tokens: { surface: '#333' } }), supports);
    expect(Object.fromEntries(root.props)).toEqual({ '--surface': '#333' });
    applySkinTo(root, null, supports);
    expect(root.props.size).toBe(0);
    expect(root.dataset.skin).toBe('');
  });

  it('applies only base64 data URLs of the four image types', () => {
    const root = fakeRoot();
    applySkinTo(
      root,
      skin({
        images: {
          backdrop: 'data:image/png;base64,iVBORw0KGgo=',
          screen: 'data:image/svg+xml;base64,PHN2Zz4=',
          logo: 'https://127.0.0.1/logo.png',
          frame: 'data:image/png;base64,',
          thumb: 'data:image/gif;base64,R0lG")',
          playlist: 'data:image/jpeg,abc',
          'corner-top': 'data:image/webp;base64,UklGRg==',
          nieznany: 'data:image/png;base64,AAAA',
        },
      }),
      supports,
    );
    expect(Object.fromEntries(root.props)).toEqual({
      '--backdrop-image': 'url("data:image/png;base64,iVBORw0KGgo=")',
      '--corner-top-image': 'url("data:image/webp;base64,UklGRg==")',
    });
  });

  it.each([
    ['a backdrop', { backdrop: 'data:image/png;base64,iVBORw0KGgo=' }, true],
    ['only the main window’s', { 'backdrop-main': 'data:image/png;base64,iVBORw0KGgo=' }, false],
    ['a refused one', { backdrop: 'https://127.0.0.1/tlo.png' }, false],
    ['none', {}, false],
  ])('marks the root for the panels with %s: %s', (_name, images, marked) => {
    const root = fakeRoot();
    root.dataset.backdrop = '';
    applySkinTo(root, skin({ images }), supports);
    expect('backdrop' in root.dataset).toBe(marked);
  });
});

describe('scaleFor', () => {
  it.each([
    [{ innerWidth: 400, innerHeight: 200, horizontal: 32, vertical: 32 }, 0.525],
    [{ innerWidth: 400, innerHeight: 200, horizontal: 0, vertical: 0 }, null],
    [{ innerWidth: 100, innerHeight: 100, horizontal: 500, vertical: 500 }, 0.0625],
    [{ innerWidth: 0, innerHeight: 200, horizontal: 32, vertical: 32 }, undefined],
    [{ innerWidth: 400, innerHeight: 0, horizontal: 32, vertical: 32 }, undefined],
  ])('%o -> %s', (box, want) => {
    const got = scaleFor(0.625, box);
    if (typeof want === 'number') expect(got).toBeCloseTo(want, 10);
    else expect(got).toBe(want);
  });
});

describe('startSkinWith', () => {
  function deps(over: Partial<SkinStartDeps>): SkinStartDeps {
    return {
      inShell: true,
      listen: vi.fn(),
      invoke: vi.fn(async () => skin({})),
      apply: vi.fn(),
      observe: vi.fn(),
      corners: vi.fn(),
      log: vi.fn(),
      ...over,
    };
  }

  it('resolves only after the active skin was applied', async () => {
    let answer!: (s: Skin) => void;
    const d = deps({ invoke: vi.fn(() => new Promise((r) => (answer = r as (s: Skin) => void))) });
    let done = false;
    const started = startSkinWith(d).then(() => (done = true));
    await Promise.resolve();
    expect(d.invoke).toHaveBeenCalledWith('skin_active');
    expect(d.listen).toHaveBeenCalledWith('skin:changed', expect.any(Function));
    expect(done).toBe(false);
    answer(skin({ id: 'disk:a' }));
    await started;
    expect(d.apply).toHaveBeenCalledWith(expect.objectContaining({ id: 'disk:a' }));
  });

  it('keeps the defaults and logs when the back end fails', async () => {
    const d = deps({ invoke: vi.fn(async () => Promise.reject('zepsute')) });
    await startSkinWith(d);
    expect(d.apply).not.toHaveBeenCalled();
    expect(d.log).toHaveBeenCalledWith('nie mogę wczytać skórki: zepsute');
  });

  it('does nothing but the overlay outside the shell', async () => {
    const d = deps({ inShell: false });
    await startSkinWith(d);
    expect(d.corners).toHaveBeenCalled();
    expect(d.invoke).not.toHaveBeenCalled();
  });

  it('follows skin:changed', async () => {
    let handler!: (s: Skin) => void;
    const d = deps({ listen: vi.fn((_n, h) => (handler = h)) });
    await startSkinWith(d);
    handler(skin({ id: 'disk:b' }));
    expect(d.apply).toHaveBeenLastCalledWith(expect.objectContaining({ id: 'disk:b' }));
  });
});
