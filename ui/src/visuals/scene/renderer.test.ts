import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SceneLoop, SceneRenderer, type FrameClock } from './renderer';
import { ECLIPSE_SCENE, SCENE_PRELUDE } from './shaders';

type Call = [string, unknown[]];

interface FakeOptions {
  context?: boolean;
  parallel?: boolean;
  debugRenderer?: string | null;
  renderer?: string;
  /** Fragment sources containing this text fail to compile. */
  failCompile?: string;
  /** Fragment sources containing this text fail to link. */
  failLink?: string;
}

/**
 * A WebGL2 context that records every call. Objects it creates are plain
 * records; compile and link results follow the fragment source, and programs
 * report completion only once `complete` is set.
 */
function fakeGL(options: FakeOptions = {}) {
  const calls: Call[] = [];
  const state = { complete: false };
  let next = 1;
  const sources = new Map<object, string>();
  const attached = new Map<object, object[]>();
  const fragmentOf = (program: object) =>
    (attached.get(program) ?? []).map((s) => sources.get(s) ?? '').find((s) => s.includes('fragColor')) ?? '';
  const constants = new Map<string, number>();
  const overrides: Record<string, (...args: unknown[]) => unknown> = {
    getExtension: (name) => {
      if (name === 'KHR_parallel_shader_compile') return options.parallel ? {} : null;
      if (name === 'WEBGL_debug_renderer_info')
        return options.debugRenderer == null ? null : { UNMASKED_RENDERER_WEBGL: 0x9246 };
      if (name === 'WEBGL_lose_context') return { loseContext: () => calls.push(['loseContext', []]) };
      return null;
    },
    getParameter: (p) => (p === 0x9246 ? options.debugRenderer : (options.renderer ?? 'Fake GPU')),
    createTexture: () => ({ texture: next++ }),
    createFramebuffer: () => ({ framebuffer: next++ }),
    createProgram: () => ({ program: next++ }),
    createShader: (type) => ({ shader: next++, type }),
    shaderSource: (shader, source) => void sources.set(shader as object, source as string),
    attachShader: (program, shader) => {
      const list = attached.get(program as object) ?? [];
      list.push(shader as object);
      attached.set(program as object, list);
    },
    getShaderParameter: (shader) => {
      const source = sources.get(shader as object) ?? '';
      return !(options.failCompile && source.includes(options.failCompile));
    },
    getShaderInfoLog: () => 'ERROR: 0:3: zła linia\n',
    getProgramParameter: (program, p) => {
      if (p === 0x91b1) return state.complete;
      const source = fragmentOf(program as object);
      if (options.failCompile && source.includes(options.failCompile)) return false;
      return !(options.failLink && source.includes(options.failLink));
    },
    getProgramInfoLog: () => 'brak wyjścia',
    getUniformLocation: (_program, name) => ({ uniform: name }),
  };
  const gl = new Proxy(
    {},
    {
      get(_target, prop) {
        if (typeof prop !== 'string') return undefined;
        if (/^[A-Z0-9_]+$/.test(prop)) {
          if (!constants.has(prop)) constants.set(prop, 0x10000 + constants.size);
          return constants.get(prop);
        }
        return (...args: unknown[]) => {
          calls.push([prop, args]);
          return overrides[prop]?.(...args);
        };
      },
    },
  ) as unknown as WebGL2RenderingContext;
  return { gl, calls, state, constant: (name: string) => (gl as unknown as Record<string, number>)[name] };
}

function fakeCanvas(gl: WebGL2RenderingContext | null, clientWidth = 320, clientHeight = 180) {
  const requested: unknown[] = [];
  const canvas = {
    width: 300,
    height: 150,
    clientWidth,
    clientHeight,
    getContext: (kind: string, attrs: unknown) => {
      requested.push([kind, attrs]);
      return gl;
    },
  };
  return { canvas: canvas as unknown as HTMLCanvasElement, requested, raw: canvas };
}

const paper = (width: number, height: number) => ({ width, height }) as unknown as HTMLCanvasElement;

const SCENES: Record<string, string> = {
  eclipse: ECLIPSE_SCENE,
  other: `${SCENE_PRELUDE}\nvoid main() { fragColor = vec4(1.0); }`,
  broken: `${SCENE_PRELUDE}\nvoid main() { fragColor = BROKEN; }`,
  unlinked: `${SCENE_PRELUDE}\nvoid main() { fragColor = UNLINKED; }`,
};

function setup(options: FakeOptions = {}) {
  const fake = fakeGL({ failCompile: 'BROKEN', failLink: 'UNLINKED', ...options });
  const { canvas, requested, raw } = fakeCanvas(fake.gl);
  const renderer = new SceneRenderer(canvas, (name) => SCENES[name]);
  const errors: string[] = [];
  let ready = 0;
  renderer.onError = (m) => errors.push(m);
  renderer.onReady = () => ready++;
  return { ...fake, renderer, requested, raw, errors, ready: () => ready };
}

const named = (calls: Call[], name: string) => calls.filter(([n]) => n === name).map(([, args]) => args);

describe('SceneRenderer construction', () => {
  it('asks for an opaque, non-antialiased, fast context and refuses software rendering', () => {
    const { requested } = setup();
    expect(requested).toEqual([
      [
        'webgl2',
        { alpha: false, antialias: false, powerPreference: 'high-performance', failIfMajorPerformanceCaveat: true },
      ],
    ]);
  });

  it('fails with the user-facing text when no context is granted', () => {
    const { canvas } = fakeCanvas(null);
    expect(() => new SceneRenderer(canvas, () => undefined)).toThrow(
      'WebGL2 jest niedostępny albo działa tylko na procesorze',
    );
  });

  it.each([
    ['the unmasked name when the debug extension exists', { debugRenderer: 'Mesa Intel(R) UHD Graphics 620', renderer: 'WebKit WebGL' }, 'Mesa Intel(R) UHD Graphics 620'],
    ['the plain name without it', { debugRenderer: null, renderer: 'WebKit WebGL' }, 'WebKit WebGL'],
    ['"nieznana" for an empty name', { debugRenderer: null, renderer: '' }, 'nieznana'],
  ])('names the renderer: %s', (_what, options, expected) => {
    expect(setup(options).renderer.renderer).toBe(expected);
  });

  it.each([
    ['llvmpipe', { debugRenderer: 'llvmpipe (LLVM 15.0.6, 256 bits)' }, {}, false],
    ['softpipe', { debugRenderer: 'softpipe' }, {}, false],
    ['SwiftShader', { debugRenderer: 'ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)))' }, {}, false],
    ['a GPU on a machine without a render node', { debugRenderer: 'AMD Radeon RX 6600' }, { renderNode: false }, false],
    ['a masked name without a render node', { debugRenderer: null, renderer: 'WebKit WebGL' }, { renderNode: false }, false],
    ['llvmpipe with the test switch', { debugRenderer: 'llvmpipe (LLVM 15.0.6, 256 bits)' }, { allowSoftwareGl: true }, true],
    ['a GPU with its render node', { debugRenderer: 'AMD Radeon RX 6600' }, { renderNode: true }, true],
    ['a masked name with a render node', { debugRenderer: null, renderer: 'WebKit WebGL' }, { renderNode: true }, true],
    // WebKitGTK's masked names, over a render node that Mesa cannot drive.
    ['masked names where the shell\'s own GL is software', { debugRenderer: 'Apple GPU', renderer: 'WebKit WebGL' },
      { renderNode: true, softwareGl: true }, false],
    ['masked names where the shell\'s own GL is on a GPU', { debugRenderer: 'Apple GPU', renderer: 'WebKit WebGL' },
      { renderNode: true, softwareGl: false }, true],
    ['a GPU the shell found without a render node', { debugRenderer: 'Apple GPU' }, { renderNode: false, softwareGl: false }, true],
    ['llvmpipe by name where the shell saw a GPU', { debugRenderer: 'llvmpipe (LLVM 15.0.6, 256 bits)' },
      { renderNode: true, softwareGl: false }, false],
    ['a software GL with the test switch', { debugRenderer: 'Apple GPU' }, { softwareGl: true, allowSoftwareGl: true }, true],
  ] as const)('refuses a context on the processor: %s', (_what, options, facts, granted) => {
    const fake = fakeGL(options);
    const { canvas } = fakeCanvas(fake.gl);
    const make = () => new SceneRenderer(canvas, () => undefined, facts);
    if (granted) {
      expect(make).not.toThrow();
      expect(named(fake.calls, 'loseContext')).toEqual([]);
    } else {
      expect(make).toThrow('WebGL2 jest niedostępny albo działa tylko na procesorze');
      // Given back at once rather than held by a page that will never draw on it.
      expect(named(fake.calls, 'loseContext')).toEqual([[]]);
      expect(named(fake.calls, 'texImage2D')).toEqual([]);
    }
  });

  it('makes a 64 x 64 one-byte history, linear, clamped across and repeating down', () => {
    const { calls, constant } = setup();
    const image = named(calls, 'texImage2D')[0];
    expect(image.slice(0, 8)).toEqual([
      constant('TEXTURE_2D'), 0, constant('R8'), 64, 64, 0, constant('RED'), constant('UNSIGNED_BYTE'),
    ]);
    expect((image[8] as Uint8Array).length).toBe(64 * 64);
    const params = named(calls, 'texParameteri').map(([, p, v]) => [p, v]);
    expect(params).toEqual(
      expect.arrayContaining([
        [constant('TEXTURE_MIN_FILTER'), constant('LINEAR')],
        [constant('TEXTURE_MAG_FILTER'), constant('LINEAR')],
        [constant('TEXTURE_WRAP_S'), constant('CLAMP_TO_EDGE')],
        [constant('TEXTURE_WRAP_T'), constant('REPEAT')],
      ]),
    );
  });
});

describe('SceneRenderer.push', () => {
  const rows = (calls: Call[]) =>
    named(calls, 'texSubImage2D').map((args) => ({ row: args[3] as number, bytes: Array.from(args[8] as Uint8Array) }));

  it.each([
    {
      what: '24 bands stretch to 64 columns by linear interpolation',
      bands: Array.from({ length: 24 }, (_, i) => (i % 2 ? 1 : 0)),
      // Column t reads position t / 63 × 23 between two alternating bands.
      expected: Array.from({ length: 64 }, (_, t) => {
        const pos = (t / 63) * 23;
        const f = pos - Math.floor(pos);
        const low = Math.floor(pos) % 2 ? 1 : 0;
        return Math.round((low * (1 - f) + (1 - low) * f) * 255);
      }),
    },
    { what: 'an empty spectrum writes zeros', bands: [], expected: new Array(64).fill(0) },
    { what: 'one band fills the row', bands: [0.5], expected: new Array(64).fill(128) },
    {
      what: 'values are clamped to a byte, non-numbers are zero',
      bands: [-1, 2, NaN],
      // Two bands over 64 columns: -1 → 2 over the first half, 2 → NaN after.
      expected: Array.from({ length: 64 }, (_, t) => {
        const pos = (t / 63) * 2;
        if (pos > 1) return 0;
        return Math.min(255, Math.max(0, Math.round((-1 + 3 * pos) * 255)));
      }),
    },
  ])('$what', ({ bands, expected }) => {
    const { renderer, calls } = setup();
    renderer.push(bands);
    expect(rows(calls)).toEqual([{ row: 1, bytes: expected }]);
  });

  it('writes the ends exactly: bass in column 0, treble in column 63', () => {
    const { renderer, calls } = setup();
    renderer.push(Array.from({ length: 24 }, (_, i) => i / 23));
    const [{ bytes }] = rows(calls);
    expect(bytes[0]).toBe(0);
    expect(bytes[63]).toBe(255);
    expect(bytes[1]).toBe(Math.round((1 / 63) * 255));
  });

  it.each([
    { every: 1, samples: 7, kept: 7, head: 7 },
    { every: 3, samples: 7, kept: 2, head: 2 },
    { every: 3, samples: 9, kept: 3, head: 3 },
    { every: 1, samples: 65, kept: 65, head: 1 },
    { every: 0, samples: 4, kept: 4, head: 4 },
  ])('every $every over $samples samples keeps $kept and leaves the head at $head', ({ every, samples, kept, head }) => {
    const { renderer, calls } = setup();
    renderer.scene('eclipse', 0, 0, every);
    for (let i = 0; i < samples; i++) renderer.push([i / samples]);
    const written = rows(calls);
    expect(written.length).toBe(kept);
    expect(written.at(-1)!.row).toBe(head);
    expect(renderer.head).toBe(head);
    // Rows go down one at a time and wrap after 63.
    written.forEach(({ row }, i) => expect(row).toBe((i + 1) % 64));
  });

  it('hands the head row to the scene as uHead', () => {
    const { renderer, calls } = setup();
    renderer.scene('eclipse', 0);
    for (let i = 0; i < 66; i++) renderer.push([1]);
    renderer.render({ time: 1, travel: 2, level: 0.5, punch: 0.25, hue: 180 });
    const head = named(calls, 'uniform1f').find(([loc]) => (loc as { uniform: string }).uniform === 'uHead');
    expect(head?.[1]).toBe(2);
  });
});

describe('SceneRenderer.render', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    { what: 'a small canvas at ratio 1', client: [320, 180], ratio: 1, quality: 1, size: [320, 180] },
    { what: 'the device pixel ratio', client: [320, 180], ratio: 2, quality: 1, size: [640, 360] },
    { what: 'capped near 1.2 million pixels', client: [1920, 1080], ratio: 2, quality: 1, size: [1461, 822] },
    { what: 'times quality', client: [320, 180], ratio: 1, quality: 0.5, size: [160, 90] },
    { what: 'at least 2 x 2', client: [0, 0], ratio: 1, quality: 1, size: [2, 2] },
  ])('sizes the drawing buffer: $what', ({ client, ratio, quality, size }) => {
    vi.stubGlobal('devicePixelRatio', ratio);
    const { renderer, raw, calls } = setup();
    raw.clientWidth = client[0];
    raw.clientHeight = client[1];
    renderer.quality = quality;
    renderer.scene('eclipse', 0);
    renderer.render({ time: 0, travel: 0, level: 0, punch: 0, hue: 0 });
    expect([raw.width, raw.height]).toEqual(size);
    expect(named(calls, 'viewport').at(-1)).toEqual([0, 0, ...size]);
  });

  it('draws one triangle with no vertex buffers and sets every uniform', () => {
    const { renderer, calls, constant } = setup();
    renderer.scene('eclipse', 2, 5);
    renderer.render({ time: 1.5, travel: 3, level: 0.5, punch: 0.25, hue: 180 });
    expect(named(calls, 'createBuffer')).toEqual([]);
    expect(named(calls, 'vertexAttribPointer')).toEqual([]);
    expect(named(calls, 'drawArrays')).toEqual([[constant('TRIANGLES'), 0, 3]]);
    const set = new Map(
      [...named(calls, 'uniform1f'), ...named(calls, 'uniform1i'), ...named(calls, 'uniform2f')].map(([loc, ...v]) => [
        (loc as { uniform: string }).uniform,
        v,
      ]),
    );
    expect(Object.fromEntries(set)).toEqual({
      uRes: [320, 180],
      uTime: [1.5],
      uTravel: [3],
      uLevel: [0.5],
      uPunch: [0.25],
      uHue: [0.5],
      uHead: [0],
      uLook: [2],
      uParam: [5],
      uHist: [0],
    });
  });

  it('looks uniform locations up once per program', () => {
    const { renderer, calls } = setup();
    renderer.scene('eclipse', 0);
    for (let i = 0; i < 5; i++) renderer.render({ time: i, travel: 0, level: 0, punch: 0, hue: 0 });
    expect(named(calls, 'getUniformLocation').length).toBe(10);
  });
});

describe('SceneRenderer.scene', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('fails for a scene that is not in the table', () => {
    const { renderer } = setup();
    expect(() => renderer.scene('nebula', 0)).toThrow(
      'brak sceny „nebula” — pakiet wizualizacji nie jest zainstalowany',
    );
  });

  it('compiles in the background, keeps drawing the old scene, and polls every 80 ms', () => {
    const { renderer, calls, state, ready } = setup({ parallel: true });
    renderer.scene('eclipse', 0);
    state.complete = true;
    vi.advanceTimersByTime(80);
    expect(renderer.current).toBe('eclipse');
    expect(ready()).toBe(1);

    state.complete = false;
    renderer.scene('other', 1);
    const polls = () => named(calls, 'getProgramParameter').filter(([, p]) => p === 0x91b1).length;
    const before = polls();
    vi.advanceTimersByTime(79);
    expect(polls()).toBe(before);
    vi.advanceTimersByTime(1);
    expect(polls()).toBe(before + 1);
    // Still compiling: the previous scene draws, with its own look.
    renderer.render({ time: 0, travel: 0, level: 0, punch: 0, hue: 0 });
    expect(renderer.current).toBe('eclipse');
    const look = named(calls, 'uniform1i').filter(([loc]) => (loc as { uniform: string }).uniform === 'uLook');
    expect(look.at(-1)?.[1]).toBe(0);
    expect(ready()).toBe(1);

    state.complete = true;
    vi.advanceTimersByTime(80);
    expect(renderer.current).toBe('other');
    expect(ready()).toBe(2);
  });

  it('switches to a cached scene at once, without onReady or a new program', () => {
    const { renderer, calls, state, ready } = setup({ parallel: true });
    state.complete = true;
    renderer.scene('eclipse', 0);
    vi.advanceTimersByTime(80);
    renderer.scene('other', 0);
    vi.advanceTimersByTime(80);
    expect(ready()).toBe(2);
    const programs = named(calls, 'createProgram').length;

    renderer.scene('eclipse', 1);
    expect(renderer.current).toBe('eclipse');
    vi.advanceTimersByTime(400);
    expect(ready()).toBe(2);
    expect(named(calls, 'createProgram').length).toBe(programs);
  });

  it.each([
    { scene: 'broken', message: 'shader „broken”: ERROR: 0:3: zła linia' },
    { scene: 'unlinked', message: 'łączenie „unlinked”: brak wyjścia' },
  ])('reports a $scene scene once, deletes it and compiles it anew next time', ({ scene, message }) => {
    const { renderer, calls, state, errors, ready } = setup({ parallel: true });
    state.complete = true;
    renderer.scene(scene, 0);
    vi.advanceTimersByTime(400);
    expect(errors).toEqual([message]);
    expect(ready()).toBe(0);
    expect(renderer.current).toBeNull();
    expect(named(calls, 'deleteProgram').length).toBe(1);
    expect(named(calls, 'deleteShader').length).toBe(2);

    const programs = named(calls, 'createProgram').length;
    renderer.scene(scene, 0);
    expect(named(calls, 'createProgram').length).toBe(programs + 1);
  });

  it('throws from scene itself without background compilation', () => {
    const { renderer, errors, ready } = setup({ parallel: false });
    expect(() => renderer.scene('broken', 0)).toThrow('shader „broken”: ERROR: 0:3: zła linia');
    expect(errors).toEqual([]);
    renderer.scene('eclipse', 0);
    expect(renderer.current).toBe('eclipse');
    expect(ready()).toBe(0);
  });

  it('drops a scene still compiling when another is chosen', () => {
    const { renderer, calls, state, ready } = setup({ parallel: true });
    renderer.scene('eclipse', 0);
    renderer.scene('other', 0);
    expect(named(calls, 'deleteProgram').length).toBe(1);
    state.complete = true;
    vi.advanceTimersByTime(80);
    expect(renderer.current).toBe('other');
    expect(ready()).toBe(1);
  });

  it('dispose deletes everything, stops polling and releases the context', () => {
    const { renderer, calls, state } = setup({ parallel: true });
    state.complete = true;
    renderer.scene('eclipse', 0);
    vi.advanceTimersByTime(80);
    renderer.post(paper(64, 64), { glow: 0.5, punch: 0, seed: 1 });
    renderer.scene('other', 0);
    renderer.dispose();
    // eclipse, the compiling scene and three bloom programs.
    expect(named(calls, 'deleteProgram').length).toBe(5);
    // The history, the uploaded image and five bloom levels.
    expect(named(calls, 'deleteTexture').length).toBe(7);
    expect(named(calls, 'deleteFramebuffer').length).toBe(5);
    expect(named(calls, 'loseContext').length).toBe(1);
    const after = calls.length;
    vi.advanceTimersByTime(400);
    renderer.render({ time: 0, travel: 0, level: 0, punch: 0, hue: 0 });
    renderer.push([1]);
    renderer.post(paper(64, 64), { glow: 0.5, punch: 0, seed: 1 });
    expect(calls.length).toBe(after);
  });
});

describe('SceneRenderer.post', () => {
  const levelSizes = (calls: Call[], gl: (name: string) => number) =>
    named(calls, 'texImage2D')
      .filter((args) => args[2] === gl('RGBA8'))
      .map((args) => [args[3], args[4]]);

  it.each([
    { size: [1280, 720], levels: [[640, 360], [320, 180], [160, 90], [80, 45], [40, 22]] },
    { size: [301, 77], levels: [[150, 38], [75, 19], [37, 9], [18, 4], [9, 2]] },
    { size: [5, 3], levels: [[2, 2], [2, 2], [2, 2], [2, 2], [2, 2]] },
  ])('builds five bloom levels for $size', ({ size, levels }) => {
    const { renderer, calls, constant } = setup();
    renderer.post(paper(size[0], size[1]), { glow: 0.5, punch: 0, seed: 0 });
    expect(levelSizes(calls, constant)).toEqual(levels);
  });

  it('rebuilds the levels only when the size changes', () => {
    const { renderer, calls, constant } = setup();
    renderer.post(paper(200, 100), { glow: 0.5, punch: 0, seed: 0 });
    renderer.post(paper(200, 100), { glow: 0.5, punch: 0, seed: 1 });
    expect(levelSizes(calls, constant).length).toBe(5);
    renderer.post(paper(201, 100), { glow: 0.5, punch: 0, seed: 2 });
    // Every level of 201 wide is as wide as one of 200.
    expect(levelSizes(calls, constant).length).toBe(5);
    renderer.post(paper(400, 100), { glow: 0.5, punch: 0, seed: 3 });
    expect(levelSizes(calls, constant).length).toBe(10);
    expect(named(calls, 'deleteFramebuffer').length).toBe(5);
  });

  it.each([
    [0, 0],
    [1, 1],
    [1, 300],
    [300, 1],
  ])('makes no GL call for a %i x %i canvas', (w, h) => {
    const { renderer, calls } = setup();
    const before = calls.length;
    renderer.post(paper(w, h), { glow: 0.5, punch: 0.5, seed: 3 });
    expect(calls.length).toBe(before);
  });

  it('runs five passes down, four up and the composite with glow; only the composite without', () => {
    const { renderer, calls } = setup();
    renderer.post(paper(200, 100), { glow: 0.5, punch: 0, seed: 0 });
    expect(named(calls, 'drawArrays').length).toBe(10);
    const aberration = named(calls, 'uniform1f').filter(([loc]) => (loc as { uniform: string }).uniform === 'uAberration');
    expect(aberration.at(-1)?.[1]).toBeCloseTo(0.0012);

    const before = named(calls, 'drawArrays').length;
    renderer.post(paper(200, 100), { glow: 0, punch: 0.5, seed: 0 });
    expect(named(calls, 'drawArrays').length - before).toBe(1);
    const glow = named(calls, 'uniform1f').filter(([loc]) => (loc as { uniform: string }).uniform === 'uGlow');
    expect(glow.at(-1)?.[1]).toBe(0);
    const again = named(calls, 'uniform1f').filter(([loc]) => (loc as { uniform: string }).uniform === 'uAberration');
    expect(again.at(-1)?.[1]).toBeCloseTo((0.0006 + 0.5 * 0.005) * 2);
  });

  it('uploads the canvas flipped and leaves the history uploads unflipped', () => {
    const { renderer, calls, constant } = setup();
    renderer.post(paper(64, 64), { glow: 0, punch: 0, seed: 0 });
    const flips = named(calls, 'pixelStorei').filter(([p]) => p === constant('UNPACK_FLIP_Y_WEBGL'));
    expect(flips.map(([, v]) => v)).toEqual([true, false]);
  });

  it('reports a bloom shader that fails to compile once, then stops posting', () => {
    const { renderer, calls, errors } = setup({ failCompile: 'uBright' });
    renderer.post(paper(64, 64), { glow: 0.5, punch: 0, seed: 0 });
    expect(errors).toEqual(['shader „bloom-down”: ERROR: 0:3: zła linia']);
    const after = calls.length;
    renderer.post(paper(64, 64), { glow: 0.5, punch: 0, seed: 1 });
    renderer.post(paper(128, 64), { glow: 0, punch: 0, seed: 2 });
    expect(calls.length).toBe(after);
    expect(errors.length).toBe(1);
  });
});

describe('SceneLoop', () => {
  /** A frame source driven by hand: `frames(ms...)` delivers frames that far apart. */
  function fakeClock() {
    let now = 1000;
    let pending: ((now: number) => void) | null = null;
    let ids = 0;
    const clock: FrameClock = {
      now: () => now,
      request: (cb) => {
        pending = cb;
        return ++ids;
      },
      cancel: () => {
        pending = null;
      },
    };
    const frames = (...gaps: number[]) => {
      for (const gap of gaps) {
        now += gap;
        const cb = pending;
        pending = null;
        cb?.(now);
      }
    };
    return { clock, frames, running: () => pending !== null };
  }

  function loop(hidden = () => false) {
    const { renderer } = setup();
    renderer.scene('eclipse', 0);
    const rendered: { time: number; travel: number }[] = [];
    const render = renderer.render.bind(renderer);
    renderer.render = (frame) => {
      rendered.push({ time: frame.time, travel: frame.travel });
      render(frame);
    };
    const { clock, frames, running } = fakeClock();
    const inputs = { level: 0.5, punch: 0.1, hue: 90 };
    const scene = new SceneLoop(renderer, () => inputs, hidden, clock);
    return { renderer, scene, frames, rendered, running };
  }

  const repeat = (ms: number, n: number) => new Array(n).fill(ms);

  it.each([
    { what: 'steady 60 fps keeps full quality', gaps: repeat(16.7, 600), quality: 1 },
    { what: 'seven slow frames are not yet enough', gaps: repeat(40, 7), quality: 1 },
    { what: 'the eighth slow frame lowers it by 15 %', gaps: repeat(40, 8), quality: 0.85 },
    { what: 'the mean restarts after a step', gaps: repeat(40, 15), quality: 0.85 },
    { what: 'a second step after eight more', gaps: repeat(40, 16), quality: 0.7225 },
    { what: 'it stops at 0.4', gaps: repeat(100, 400), quality: 0.4 },
    { what: 'long pauses count as 100 ms: one is not enough', gaps: [5000], quality: 1 },
    { what: 'long pauses count as 100 ms: two are', gaps: [5000, 5000], quality: 0.85 },
    { what: 'it never rises again', gaps: [...repeat(40, 8), ...repeat(5, 2000)], quality: 0.85 },
  ])('quality: $what', ({ gaps, quality }) => {
    const { renderer, scene, frames } = loop();
    scene.start();
    frames(...gaps);
    expect(renderer.quality).toBeCloseTo(quality, 10);
  });

  it('a hidden page renders nothing and does not lower quality', () => {
    const { renderer, scene, frames, rendered } = loop(() => true);
    scene.start();
    frames(...repeat(100, 50));
    expect(renderer.quality).toBe(1);
    expect(rendered).toEqual([]);
    expect(scene.time).toBe(0);
  });

  it('advances time and travel by frame time and restarts them on start', () => {
    const { scene, frames, rendered } = loop();
    scene.start();
    frames(20, 30);
    expect(rendered.length).toBe(2);
    expect(rendered[1].time).toBeCloseTo(0.05);
    // 0.7 + 0.5 × 4 + 0.1 × 6 = 3.3 per second.
    expect(rendered[1].travel).toBeCloseTo(0.05 * 3.3);
    scene.start();
    frames(10);
    expect(rendered[2].time).toBeCloseTo(0.01);
    scene.still();
    expect(rendered[3].time).toBeCloseTo(0.01);
  });

  it('resume goes on from a stop with time, travel and quality kept', () => {
    const { renderer, scene, frames, rendered, running } = loop();
    scene.start();
    frames(...repeat(40, 8));
    expect(renderer.quality).toBeCloseTo(0.85, 10);
    const { time, travel } = rendered.at(-1)!;
    scene.stop();
    frames(5000);
    scene.resume();
    scene.resume();
    expect(running()).toBe(true);
    // The stop's five seconds are not counted: the first frame after it is 20 ms on.
    frames(20);
    expect(rendered.at(-1)!.time).toBeCloseTo(time + 0.02);
    expect(rendered.at(-1)!.travel).toBeGreaterThan(travel);
    expect(renderer.quality).toBeCloseTo(0.85, 10);
  });

  it('stop ends the frames', () => {
    const { scene, frames, rendered, running } = loop();
    scene.start();
    frames(16);
    scene.stop();
    expect(running()).toBe(false);
    frames(16, 16);
    expect(rendered.length).toBe(1);
  });
});
