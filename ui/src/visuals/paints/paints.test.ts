import { describe, expect, it } from 'vitest';
import { PAINTS, type PaintName, type Reaction, type VisualPreset } from '../types';
import { settleBars } from './bars';
import { createPaintState, glowOf, paint, resizePaintState, type PaintFrame, type PaintState } from './index';
import { MESH_ROWS } from './mesh';
import { starCount } from './swarm';
import { smoothPath, termsOf, waveStep } from './terms';

interface Call {
  name: string;
  args: unknown[];
}

// A 2D context that records every call and every property it is given
// (node has no canvas); gradients record their colour stops as calls too.
function recorder() {
  const calls: Call[] = [];
  const props: Record<string, unknown> = { globalCompositeOperation: 'lighter', globalAlpha: 1 };
  const ctx = new Proxy({} as Record<string, unknown>, {
    get(_, key: string) {
      if (key in props) return props[key];
      return (...args: unknown[]) => {
        calls.push({ name: key, args });
        if (key.startsWith('create') && key.endsWith('Gradient')) {
          return { addColorStop: (...stop: unknown[]) => calls.push({ name: 'addColorStop', args: stop }) };
        }
        if (key === 'save' || key === 'restore') return undefined;
        return undefined;
      };
    },
    set(_, key: string, value) {
      props[key] = value;
      calls.push({ name: `=${key}`, args: [value] });
      return true;
    },
  });
  return { ctx: ctx as unknown as CanvasRenderingContext2D, calls, props };
}

// A repeatable source: a small linear congruential generator.
function seeded(seed = 7): () => number {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const fakeLogo = { complete: true, naturalWidth: 200, naturalHeight: 100 } as HTMLImageElement;

const reaction = (over: Partial<Reaction> = {}): Reaction => ({ level: 0.4, punch: 0.2, spin: 1.3, hue: 96, frame: 57, ...over });

const wave128 = Array.from({ length: 128 }, (_, i) => Math.sin(i * 0.3) * 0.8);
const bands24 = Array.from({ length: 24 }, (_, i) => ((i * 7) % 10) / 10);

interface Setup {
  preset?: Partial<VisualPreset>;
  bands?: readonly number[];
  wave?: readonly number[];
  react?: Partial<Reaction>;
  state?: PaintState;
  width?: number;
  height?: number;
  mirrored?: boolean;
  logo?: HTMLImageElement | null;
}

function frameOf(paintName: PaintName | string, s: Setup = {}) {
  const rec = recorder();
  const surfaces: ReturnType<typeof recorder>[] = [];
  const state =
    s.state ??
    createPaintState({
      random: seeded(),
      surface: (w, h) => {
        const r = recorder();
        surfaces.push(r);
        return { width: w, height: h, getContext: () => r.ctx } as unknown as HTMLCanvasElement;
      },
    });
  const frame: PaintFrame = {
    ctx: rec.ctx,
    width: s.width ?? 640,
    height: s.height ?? 360,
    preset: { key: 'test', paint: paintName as PaintName, ...s.preset },
    bands: s.bands ?? bands24,
    wave: s.wave ?? wave128,
    react: reaction(s.react),
    state,
    halo: 1,
    mirrored: s.mirrored ?? false,
    logo: s.logo === undefined ? fakeLogo : s.logo,
  };
  return { frame, rec, surfaces, state };
}

const drawn = (calls: Call[]) => calls.filter((c) => ['stroke', 'fill', 'fillRect', 'fillText', 'drawImage'].includes(c.name)).length;

/** Every number handed to the context, and every number inside a colour text, is finite. */
function assertFinite(calls: Call[]) {
  const bad: string[] = [];
  for (const c of calls) {
    for (const a of c.args) {
      if ((typeof a === 'number' && !Number.isFinite(a)) || (typeof a === 'string' && /NaN|Infinity|undefined/.test(a))) {
        bad.push(`${c.name}(${c.args.join(', ')})`);
      }
    }
  }
  expect(bad).toEqual([]);
}

const CANVAS_PAINTS = PAINTS.filter((p) => p !== 'gl');

describe('shared paint terms', () => {
  it.each([
    // lightness offset, light, mirrored, the lightness in the colour
    [0, 50, false, 50],
    [1, 50, false, 85],
    [2, 50, false, 92],
    [-2, 50, false, 8],
    [1, 50, true, 58],
    [-3, 50, true, 8],
    [0.2, 40, true, 47],
  ])('colour lightness %s over %s (mirrored %s) is %s', (dl, light, mirrored, expected) => {
    const { frame } = frameOf('ring', { preset: { hue: { light, sat: 80, spread: 10 } }, mirrored });
    const t = termsOf(frame);
    expect(t.colour(0, dl)).toBe(`hsla(96, 80%, ${expected}%, 0.9)`);
  });

  it('colour hue wraps both ways and opacity stays within 0 .. 1', () => {
    const { frame } = frameOf('ring', { preset: { hue: { spread: 100 } }, react: { hue: 300 } });
    const t = termsOf(frame);
    expect(t.colour(1, 0, 2)).toBe('hsla(40, 95%, 50%, 1)');
    expect(t.colour(-4, 0, -1)).toBe('hsla(260, 95%, 50%, 0)');
  });

  it.each([
    // weight, shorter side, m, width
    [0.008, 360, 1, 2.88],
    [0.008, 360, 0.1, 1],
    [undefined, 100, 2, 1.6],
    [0.02, 100, 0.25, 1],
    [0.02, 500, 0.25, 2.5],
  ])('width with weight %s on a side of %s times %s is %s', (weight, side, m, expected) => {
    const { frame } = frameOf('ring', { preset: { weight }, width: side * 2, height: side });
    expect(termsOf(frame).width(m)).toBeCloseTo(expected, 9);
  });

  it.each([
    // size, swell, level, scale
    [undefined, undefined, 0, 0.4],
    [undefined, undefined, 1, 0.4 * 1.24],
    [0.66, 2.6, 0.5, 0.66 * 1.52],
    [0.3, 0, 1, 0.3],
  ])('scale of size %s, swell %s at level %s is %s', (size, swell, level, expected) => {
    const { frame } = frameOf('ring', { preset: { size, react: { swell } }, react: { level } });
    expect(termsOf(frame).scale).toBeCloseTo(expected, 9);
  });

  it('numbers a pack gives in the wrong type fall back to the defaults', () => {
    const preset = { size: '2', weight: null, hue: { light: 'x' }, react: { swell: NaN } } as unknown as Partial<VisualPreset>;
    const t = termsOf(frameOf('ring', { preset, react: { level: 1 } }).frame);
    expect(t.scale).toBeCloseTo(0.4 * 1.24, 9);
    expect(t.width(1)).toBeCloseTo(360 * 0.008, 9);
    expect(t.colour(0, 0)).toBe('hsla(96, 95%, 50%, 0.9)');
  });
  it('curves pass through the midpoints of their points, with the points as control points', () => {
    const pts = [
      { x: 0, y: 0 },
      { x: 10, y: 0 },
      { x: 10, y: 10 },
      { x: 0, y: 10 },
    ];
    const open = recorder();
    smoothPath(open.ctx, pts);
    expect(open.calls.map((c) => [c.name, ...c.args])).toEqual([
      ['moveTo', 0, 0],
      ['quadraticCurveTo', 10, 0, 10, 5],
      ['quadraticCurveTo', 10, 10, 5, 10],
      ['lineTo', 0, 10],
    ]);
    const closed = recorder();
    smoothPath(closed.ctx, pts, true);
    expect(closed.calls.map((c) => [c.name, ...c.args])).toEqual([
      ['moveTo', 0, 5],
      ['quadraticCurveTo', 0, 0, 5, 0],
      ['quadraticCurveTo', 10, 0, 10, 5],
      ['quadraticCurveTo', 10, 10, 5, 10],
      ['quadraticCurveTo', 0, 10, 0, 5],
      ['closePath'],
    ]);
  });

  it.each([
    [0, 1, 0],
    [128, 1, 128],
    [399, 1, 399],
    // The trace also ends on the last value, at the right edge.
    [400, 2, 201],
    [1000, 5, 201],
    [1001, 5, 201],
  ])('a waveform of %s values is drawn every %s values, %s points a trace', (n, step, points) => {
    expect(waveStep(n)).toBe(step);
    if (n < 2) return;
    const { frame, rec } = frameOf('scope', { preset: { layers: 1 }, wave: Array.from({ length: n }, (_, i) => Math.sin(i)) });
    paint(frame);
    // One front trace and its mirror: each a moveTo, points − 2 curve segments and a lineTo.
    const moves = rec.calls.filter((c) => c.name === 'moveTo').length;
    const segments = rec.calls.filter((c) => c.name === 'quadraticCurveTo' || c.name === 'lineTo').length;
    expect(moves).toBe(2);
    expect(segments).toBe(2 * (points - 1));
  });
});

describe('glow rule', () => {
  it.each([
    [{ paint: 'logo' }, 0.4],
    [{ paint: 'bars' }, 0.45],
    [{ paint: 'spiral' }, 0.3],
    [{ paint: 'moire' }, 0.35],
    [{ paint: 'sphere' }, 0.45],
    [{ paint: 'lattice' }, 0.5],
    [{ paint: 'ring' }, 0.5],
    [{ paint: 'rain' }, 0.7],
    [{ paint: 'attractor' }, 0.7],
    [{ paint: 'bars', glow: 0.9 }, 0.9],
    [{ paint: 'bars', glow: 0 }, 0],
    [{ paint: 'bars', glow: 'hell' }, 0.45],
    [{ paint: 'logo', feedback: { fade: 0.3 } }, 0.12],
    [{ paint: 'rain', glow: 1, feedback: {} }, 0.3],
    [{ paint: 'aurora', feedback: { zoom: 1.01 } }, 0.21],
  ])('%j glows %s', (p, expected) => {
    expect(glowOf({ key: 'k', ...p } as VisualPreset)).toBeCloseTo(expected, 9);
  });
});

describe('paint state over samples', () => {
  it('bars rise at once, fall by 0.3 of the gap, and peaks sink 0.009 a sample down to the bar', () => {
    const heights: number[] = [];
    const peaks: number[] = [];
    const samples = [[0.5], [1], [0], [0], [0.9]];
    const seen = samples.map((s) => {
      settleBars(heights, peaks, s);
      return [heights[0], peaks[0]];
    });
    const expected = [
      [0.5, 0.5],
      [1, 1],
      [0.7, 0.991],
      [0.49, 0.982],
      [0.9, 0.982 - 0.009],
    ];
    seen.forEach(([h, p], i) => {
      expect(h).toBeCloseTo(expected[i][0], 9);
      expect(p).toBeCloseTo(expected[i][1], 9);
    });
    // A peak that sinks to the bar rides on it.
    const hs = [0.5];
    const ps = [0.505];
    settleBars(hs, ps, [0.5]);
    expect(ps[0]).toBe(0.5);
  });

  it('bars follow a change in the number of bands', () => {
    const { frame, state } = frameOf('bars');
    paint(frame);
    expect(state.bars).toHaveLength(24);
    paint({ ...frame, bands: [0.3, 0.6] });
    expect(state.bars).toHaveLength(2);
    // 0 rises to 0.3 at once; 0.7 falls by 0.3 of its gap to 0.6.
    expect(state.bars![0]).toBeCloseTo(0.3, 9);
    expect(state.bars![1]).toBeCloseTo(0.67, 9);
  });

  it('the mesh keeps the last 30 spectra, newest first, and draws one row per spectrum', () => {
    const { frame, rec, state } = frameOf('mesh');
    for (let i = 0; i < 35; i++) paint({ ...frame, bands: bands24.map(() => i / 40) });
    expect(state.history).toHaveLength(MESH_ROWS);
    expect(state.history![0][0]).toBeCloseTo(34 / 40, 9);
    expect(state.history![29][0]).toBeCloseTo(5 / 40, 9);
    rec.calls.length = 0;
    paint({ ...frame, bands: bands24 });
    // Each row: one covering fill and two strokes.
    expect(rec.calls.filter((c) => c.name === 'fill')).toHaveLength(30);
    expect(rec.calls.filter((c) => c.name === 'stroke')).toHaveLength(60);
    // The covering fill hides what is behind; the strokes add light again.
    const modes = rec.calls.filter((c) => c.name === '=globalCompositeOperation').map((c) => c.args[0]);
    expect(modes.slice(0, 2)).toEqual(['source-over', 'lighter']);
  });

  it.each([
    [640, 360, 121],
    [1280, 800, 539],
    [1600, 1000, 842],
    [1920, 1080, 1091],
    [2560, 1440, 1100],
    [10, 10, 0],
  ])('a %s × %s canvas has %s stars', (w, h, n) => {
    expect(starCount(w, h)).toBe(n);
    const { frame, state } = frameOf('stars', { width: w, height: h });
    paint(frame);
    expect(state.stars).toHaveLength(n);
  });

  it('stars approach each sample, a star at depth 1 or less is replaced, and a resize makes a new field', () => {
    const { frame, rec, state } = frameOf('stars', { react: { level: 0, punch: 0 } });
    paint(frame);
    const first = state.stars!.map((s) => ({ ...s }));
    for (const s of first) {
      expect(Math.abs(s.x)).toBeLessThanOrEqual(640);
      expect(Math.abs(s.y)).toBeLessThanOrEqual(360);
      expect(s.z).toBeGreaterThan(1);
      expect(s.z).toBeLessThanOrEqual(1.2 * 640 + 1);
    }
    // One star close enough to pass the viewer on the next sample.
    state.stars![0] = { x: 10, y: 10, z: 5 };
    const before = state.stars!.map((s) => ({ ...s }));
    rec.calls.length = 0;
    paint(frame);
    const after = state.stars!;
    expect(after).toHaveLength(before.length);
    expect(after[0]).not.toEqual({ x: 10, y: 10, z: -1 });
    expect(after[0].z).toBeGreaterThan(1);
    for (let i = 1; i < after.length; i++) {
      if (before[i].z - 6 > 1) expect(after[i]).toEqual({ ...before[i], z: before[i].z - 6 });
    }
    // The new star has no streak this sample.
    expect(rec.calls.filter((c) => c.name === 'stroke')).toHaveLength(before.filter((s) => s.z - 6 > 1).length);

    resizePaintState(state);
    paint({ ...frame, width: 1280, height: 800 });
    expect(state.stars).toHaveLength(539);
  });

  it('the attractor carries its point from sample to sample and starts again at (0.1, 0)', () => {
    const { frame, state } = frameOf('attractor');
    expect(state.point).toEqual({ x: 0.1, y: 0 });
    paint(frame);
    const p = { ...state.point };
    expect(p).not.toEqual({ x: 0.1, y: 0 });
    paint(frame);
    expect(state.point).not.toEqual(p);
    expect(Math.abs(state.point.x)).toBeLessThan(3);
    expect(createPaintState().point).toEqual({ x: 0.1, y: 0 });
  });

  it('the same random source draws the same frames', () => {
    for (const p of ['stars', 'rain', 'flow'] as const) {
      const a = frameOf(p);
      const b = frameOf(p);
      for (let i = 0; i < 3; i++) {
        paint(a.frame);
        paint(b.frame);
      }
      expect(JSON.stringify(a.rec.calls)).toBe(JSON.stringify(b.rec.calls));
    }
  });
});

describe('paints that need waveform samples', () => {
  it.each([
    ['scope', 0, false],
    ['scope', 1, false],
    ['scope', 2, true],
    ['lissajous', 3, false],
    ['lissajous', 4, true],
  ])('%s with %s samples draws: %s', (p, n, draws) => {
    const { frame, rec } = frameOf(p, { wave: wave128.slice(0, n) });
    paint(frame);
    expect(drawn(rec.calls) > 0).toBe(draws);
    assertFinite(rec.calls);
  });

  it('scope draws its layers from the outermost in, then the mirrored front trace', () => {
    const { frame, rec } = frameOf('scope', { preset: { layers: 3 } });
    paint(frame);
    const widths = rec.calls.filter((c) => c.name === '=lineWidth').map((c) => c.args[0] as number);
    const w = (m: number) => Math.max(1, 360 * 0.008 * m);
    expect(widths).toEqual([w(0.6 + 2.2), w(0.6 + 1.1), w(0.6), w(0.5)]);
  });
});

describe('every paint', () => {
  const cases: Setup[] = [
    { bands: [], wave: [] },
    { bands: [], wave: wave128 },
    { bands: bands24, wave: [] },
    { bands: [0.5], wave: [0.2] },
    { bands: [NaN, Infinity, null as unknown as number, 2], wave: [NaN, -Infinity, 1, 0] },
    { width: 1, height: 1 },
    { react: { level: 0, punch: 0, spin: 0, hue: 0, frame: 0 } },
    { preset: { arms: 0, layers: -3, turns: 0, size: 0 } },
    { preset: { arms: 'x', layers: null, hue: 'y', react: 7 } as unknown as Partial<VisualPreset> },
    { mirrored: true, preset: { mirror: 3 } },
  ];

  it.each(CANVAS_PAINTS)('%s hands the context only finite numbers, whatever the input', (p) => {
    for (const setup of cases) {
      const { frame, rec, surfaces } = frameOf(p, setup);
      paint(frame);
      paint(frame);
      assertFinite(rec.calls);
      for (const s of surfaces) assertFinite(s.calls);
      // Whatever it set, the context is handed back as it was given.
      expect(rec.calls.filter((c) => c.name === 'save')).toHaveLength(2);
      expect(rec.calls.filter((c) => c.name === 'restore')).toHaveLength(2);
    }
  });

  it.each(CANVAS_PAINTS.filter((p) => p !== 'logo'))('%s draws something with music playing', (p) => {
    const { frame, rec } = frameOf(p);
    // Rain only draws a column as it enters a new row.
    for (let i = 0; i < 4; i++) paint(frame);
    expect(drawn(rec.calls)).toBeGreaterThan(0);
  });

  it('an unknown paint draws the ring; gl draws nothing on the canvas', () => {
    const ring = frameOf('ring');
    const other = frameOf('teapot');
    paint(ring.frame);
    paint(other.frame);
    expect(JSON.stringify(other.rec.calls)).toBe(JSON.stringify(ring.rec.calls));
    const gl = frameOf('gl');
    paint(gl.frame);
    expect(drawn(gl.rec.calls)).toBe(0);
  });
});

describe('logo', () => {
  it('draws nothing until the image has loaded', () => {
    for (const logo of [null, { complete: false, naturalWidth: 0, naturalHeight: 0 } as HTMLImageElement]) {
      const { frame, rec } = frameOf('logo', { logo });
      paint(frame);
      expect(drawn(rec.calls)).toBe(0);
    }
  });

  it('cuts the logo into its slices apart, tints them there, and covers the canvas with the result', () => {
    const { frame, rec, surfaces } = frameOf('logo', { preset: { layers: 40 } });
    paint(frame);
    expect(surfaces).toHaveLength(1);
    const apart = surfaces[0].calls;
    const slices = apart.filter((c) => c.name === 'drawImage');
    expect(slices).toHaveLength(40);
    // Each slice reads its own strip of the image and is one pixel taller than its share.
    expect(slices.map((c) => c.args[2])).toEqual(Array.from({ length: 40 }, (_, k) => (k * 100) / 40));
    const dh = (slices[0].args[8] as number) - 1;
    expect(dh * 40).toBeCloseTo((360 * 0.4 * (1 + 0.4 * 0.6 * 0.4) * 1.5 * (1 + 0.4 * 0.25 + 0.2 * 0.12)) / 2, 6);
    const tint = apart.findIndex((c) => c.name === '=globalCompositeOperation' && c.args[0] === 'source-atop');
    expect(tint).toBeGreaterThan(apart.lastIndexOf(slices[39]));
    expect(apart.slice(tint).some((c) => c.name === 'fillRect')).toBe(true);
    const onCanvas = rec.calls.filter((c) => c.name === 'drawImage');
    expect(onCanvas).toHaveLength(1);
    const mode = rec.calls.filter((c) => c.name === '=globalCompositeOperation').map((c) => c.args[0]);
    expect(mode).toEqual(['source-over']);
    // The scratch surface is kept for the next frame.
    paint(frame);
    expect(surfaces).toHaveLength(1);
  });

  it('without a scratch surface it still draws the slices, untinted', () => {
    const state = createPaintState({ random: seeded(), surface: () => null });
    const { frame, rec } = frameOf('logo', { state });
    paint(frame);
    expect(rec.calls.filter((c) => c.name === 'drawImage')).toHaveLength(40);
  });
});
