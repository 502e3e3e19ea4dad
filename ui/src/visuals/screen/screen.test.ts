import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPaintState, type PaintFrame } from '../paints';
import type { VisualPreset } from '../types';
import { drawFrame, fitSurfaces, haloOf, type Surface } from './frame';
import { canvasSize, chooseKey, createReaction, isSilent, numbers, react } from './logic';
import { IDLE_EVERY, SAMPLE_MS, Sampler, SILENT_DRAWN, type SamplerDeps } from './sampler';

const close = (a: number, b: number) => expect(a).toBeCloseTo(b, 10);

describe('reaction values', () => {
  it('follow a few samples', () => {
    const r = createReaction();
    const p: VisualPreset = { key: 'k', paint: 'ring' };
    // A loud sample: the level rises by half the gap, the punch is the rest times 4.
    react(r, [0.8, 0.8], p);
    close(r.level, 0.4);
    close(r.punch, 1.6);
    close(r.spin, 0.004 + 1.6 * 0.02);
    close(r.hue, 96 + 0.25 + 1.6 * 3);
    expect(r.frame).toBe(1);
    // Quiet: the level falls by 0.12 of the gap and the punch decays.
    react(r, [0, 0, 0], p);
    close(r.level, 0.4 - 0.4 * 0.12);
    close(r.punch, 1.6 * 0.88);
    // No bands at all count as a mean of 0.
    const before = r.level;
    react(r, [], p);
    close(r.level, before * 0.88);
    expect(r.frame).toBe(3);
  });

  it('take the preset gains and wrap the hue', () => {
    const r = createReaction();
    r.hue = 359.9;
    const p: VisualPreset = { key: 'k', paint: 'ring', react: { punch: 0.5, spin: 2 }, hue: { drift: 1 } };
    react(r, [1], p);
    close(r.level, 0.5);
    close(r.punch, 0.5 * 4 * 0.5);
    close(r.spin, 0.004 + 1 * 0.02 * 2);
    close(r.hue, (359.9 + 1 + 3) % 360);
  });
});

describe('silence', () => {
  it.each([
    [[], [], true],
    [[0, 0.0009], [-0.0009, 0.0005], true],
    [[0.001], [], false],
    [[], [-0.001], false],
    [[0], [0.5], false],
  ])('bands %j with wave %j is silent: %s', (bands, wave, silent) => {
    expect(isSilent(bands, wave)).toBe(silent);
  });

  it('reads anything but an array of numbers as empty', () => {
    expect(numbers(null)).toEqual([]);
    expect(numbers({ length: 3 })).toEqual([]);
    expect(numbers([0.5, 'x', NaN])).toEqual([0.5, 0, 0]);
  });
});

describe('canvas size', () => {
  it.each([
    [400, 300, 1, 400, 300],
    [400, 300, 2, 800, 600],
    // 1920 × 1080 at ratio 2 would be 8.3 million pixels: capped near 1.3 million.
    [1920, 1080, 2, 1520, 855],
    [0, 0, 1, 1, 1],
  ])('%i × %i at %f draws %i × %i', (w, h, ratio, dw, dh) => {
    const s = canvasSize(w, h, ratio);
    expect(s).toEqual({ width: dw, height: dh });
    expect(s.width * s.height).toBeLessThanOrEqual(1_300_000 + 2000);
  });
});

describe('preset choice', () => {
  it('rolls for random and shows the kind otherwise', () => {
    const rolled: VisualPreset = { key: 'logoWave', paint: 'logo' };
    const source = { roll: () => rolled, preset: (k: string) => ({ key: k, paint: 'logo' }) as VisualPreset };
    expect(chooseKey('random', source)).toBe('logoWave');
    expect(chooseKey('eclipse', source)).toBe('eclipse');
  });
});

// A back end whose audio answers the test sets; time moves with fake timers.
function sampler(answers: () => [unknown, unknown] | Error) {
  const drawn: number[][] = [];
  const calls: string[] = [];
  const logs: string[] = [];
  let hidden = false;
  let active = true;
  const deps: SamplerDeps = {
    invoke: <T>(cmd: string) => {
      calls.push(cmd);
      const a = answers();
      if (a instanceof Error) return Promise.reject(a.message);
      return Promise.resolve((cmd === 'audio_spectrum' ? a[0] : a[1]) as T);
    },
    every: (ms, fn) => {
      const id = setInterval(fn, ms);
      return () => clearInterval(id);
    },
    hidden: () => hidden,
    active: () => active,
    log: (level, text) => logs.push(`${level}: ${text}`),
    quiet: (idle) => told.push(`${idle ? 'idle' : 'loud'} after ${drawn.length} drawn`),
  };
  const told: string[] = [];
  const s = new Sampler(deps, (bands) => drawn.push(bands));
  return {
    s,
    drawn,
    logs,
    told,
    samples: () => calls.filter((c) => c === 'audio_spectrum').length,
    hide: (v: boolean) => (hidden = v),
    stopPlaying: () => (active = false),
  };
}

const tick = async (n = 1) => {
  for (let i = 0; i < n; i++) await vi.advanceTimersByTimeAsync(SAMPLE_MS);
};

describe('sampling', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('asks for both arrays every 33 ms and draws each loud sample', async () => {
    const t = sampler(() => [[0.5, 0.2], [0.1]]);
    t.s.start();
    await tick(3);
    expect(t.samples()).toBe(3);
    expect(t.drawn).toEqual([[0.5, 0.2], [0.5, 0.2], [0.5, 0.2]]);
    t.s.stop();
    await tick(3);
    expect(t.samples()).toBe(3);
  });

  it('idles after 30 silent samples: every 8th tick, nothing drawn; the first loud one draws at once', async () => {
    let loud = false;
    const t = sampler(() => (loud ? [[0.6], [0.3]] : [[0], [0]]));
    t.s.start();
    await tick(SILENT_DRAWN);
    // The first 30 silent samples still draw: the figure settles.
    expect(t.drawn.length).toBe(SILENT_DRAWN);
    expect(t.samples()).toBe(SILENT_DRAWN);
    await tick(IDLE_EVERY * 3);
    expect(t.samples()).toBe(SILENT_DRAWN + 3);
    expect(t.drawn.length).toBe(SILENT_DRAWN);
    loud = true;
    await tick(IDLE_EVERY);
    expect(t.drawn.length).toBe(SILENT_DRAWN + 1);
    expect(t.drawn.at(-1)).toEqual([0.6]);
    // Back to every tick.
    await tick(2);
    expect(t.samples()).toBe(SILENT_DRAWN + 6);
    expect(t.drawn.length).toBe(SILENT_DRAWN + 3);
  });

  it.each([
    { what: 'a silent 30th sample', fail30: false },
    { what: 'a failed 30th sample', fail30: true },
  ])('says when the drawing stops for silence and when it comes back: $what', async ({ fail30 }) => {
    let n = 0;
    let loud = false;
    const t = sampler(() => {
      n += 1;
      if (loud) return [[0.6], [0.3]];
      return fail30 && n === 2 * SILENT_DRAWN - 1 ? new Error('zajęty') : [[0], [0]];
    });
    t.s.start();
    await tick(SILENT_DRAWN - 1);
    expect(t.told).toEqual([]);
    await tick();
    // The 30th silent sample is the last drawn (unless it failed); the loop idles after it.
    const last = fail30 ? SILENT_DRAWN - 1 : SILENT_DRAWN;
    expect(t.told).toEqual([`idle after ${last} drawn`]);
    expect(t.s.idle).toBe(true);
    await tick(IDLE_EVERY * 2);
    expect(t.told.length).toBe(1);
    loud = true;
    await tick(IDLE_EVERY);
    expect(t.told).toEqual([`idle after ${last} drawn`, `loud after ${last} drawn`]);
    expect(t.s.idle).toBe(false);
  });

  it('starts again from a fresh count after a stop', async () => {
    const t = sampler(() => [[0], [0]]);
    t.s.start();
    await tick(SILENT_DRAWN + IDLE_EVERY);
    expect(t.s.idle).toBe(true);
    t.s.stop();
    expect(t.s.idle).toBe(false);
    t.s.start();
    await tick(3);
    expect(t.samples()).toBe(SILENT_DRAWN + 1 + 3);
    expect(t.drawn.length).toBe(SILENT_DRAWN + 3);
  });

  it('counts a sample taken after playback stopped as silent', async () => {
    const t = sampler(() => [[0.6], [0.3]]);
    t.stopPlaying();
    t.s.start();
    await tick(SILENT_DRAWN + IDLE_EVERY);
    expect(t.drawn.length).toBe(SILENT_DRAWN);
    expect(t.s.silent).toBe(SILENT_DRAWN + 1);
  });

  it('draws nothing for a failed sample and goes on', async () => {
    let fail = true;
    const t = sampler(() => (fail ? new Error('silnik zajęty') : [[0.4], [0.2]]));
    t.s.start();
    await tick(2);
    expect(t.drawn).toEqual([]);
    expect(t.logs).toEqual(['error: wizualizacja bez danych: silnik zajęty', 'error: wizualizacja bez danych: silnik zajęty']);
    fail = false;
    await tick();
    expect(t.drawn).toEqual([[0.4]]);
  });

  it('skips ticks while the page is hidden or a sample still runs', async () => {
    let pending: ((v: unknown) => void) | null = null;
    const drawn: unknown[] = [];
    let asked = 0;
    let hidden = false;
    const s = new Sampler(
      {
        invoke: <T>() => {
          asked++;
          return new Promise<T>((resolve) => (pending = resolve as (v: unknown) => void));
        },
        every: (ms, fn) => {
          const id = setInterval(fn, ms);
          return () => clearInterval(id);
        },
        hidden: () => hidden,
        active: () => true,
        log: () => {},
      },
      (b) => drawn.push(b),
    );
    s.start();
    await tick(4);
    // One sample asks for both arrays and waits; no tick starts another meanwhile.
    expect(asked).toBe(2);
    pending!([0.5]);
    await tick();
    hidden = true;
    const before = asked;
    await tick(5);
    expect(asked).toBe(before);
    s.stop();
  });

  it('draws nothing once stopped, even for a sample that was under way', async () => {
    let release: (() => void) | null = null;
    const drawn: unknown[] = [];
    const s = new Sampler(
      {
        invoke: <T>() => new Promise<T>((resolve) => (release = () => resolve([0.9] as T))),
        every: (ms, fn) => {
          const id = setInterval(fn, ms);
          return () => clearInterval(id);
        },
        hidden: () => false,
        active: () => true,
        log: () => {},
      },
      (b) => drawn.push(b),
    );
    s.start();
    await tick();
    s.stop();
    release!();
    await tick();
    expect(drawn).toEqual([]);
  });
});

// A 2D context that records what the frame asks of it.
class Ctx {
  ops: string[] = [];
  globalAlpha = 1;
  globalCompositeOperation = 'source-over';
  fillStyle = '';
  #stack: Array<[number, string]> = [];
  constructor(readonly canvas: { width: number; height: number; name: string }) {}
  save() {
    this.#stack.push([this.globalAlpha, this.globalCompositeOperation]);
  }
  restore() {
    [this.globalAlpha, this.globalCompositeOperation] = this.#stack.pop()!;
  }
  setTransform() {}
  translate(x: number, y: number) {
    this.ops.push(`translate ${x} ${y}`);
  }
  rotate(a: number) {
    this.ops.push(`rotate ${a.toFixed(4)}`);
  }
  scale(x: number, y: number) {
    this.ops.push(`scale ${x} ${y}`);
  }
  fillRect() {
    this.ops.push(`fill ${this.fillStyle} ${this.globalAlpha}`);
  }
  clearRect() {
    this.ops.push('clear');
  }
  drawImage(img: { name: string }) {
    this.ops.push(`draw ${img.name} ${this.globalCompositeOperation}`);
  }
}

function surfaces() {
  const make = (name: string): Surface => {
    const canvas = { width: 200, height: 100, name };
    return { canvas, ctx: new Ctx(canvas) } as unknown as Surface;
  };
  return { screen: make('screen'), feedback: make('copy') };
}

function frame(preset: VisualPreset, punch = 0) {
  const { screen, feedback } = surfaces();
  const painted: Array<{ mode: string; halo: number; mirrored: boolean }> = [];
  const react = { ...createReaction(), punch };
  const paint = (f: PaintFrame) => {
    (f.ctx as unknown as Ctx).ops.push('paint');
    painted.push({ mode: f.ctx.globalCompositeOperation, halo: f.halo, mirrored: f.mirrored });
  };
  drawFrame({ screen, feedback, preset, bands: [], wave: [], react, state: createPaintState(), logo: null }, paint);
  return {
    ops: (screen.ctx as unknown as Ctx).ops,
    copy: (feedback.ctx as unknown as Ctx).ops,
    painted,
  };
}

describe('canvas frame', () => {
  it('without feedback: an opaque black fill, one additive copy, nothing kept', () => {
    const f = frame({ key: 'k', paint: 'ring' });
    expect(f.ops).toEqual(['fill #000 1', 'paint']);
    expect(f.painted).toEqual([{ mode: 'lighter', halo: 1, mirrored: false }]);
    expect(f.copy).toEqual([]);
  });

  it('with feedback: the last frame turned and zoomed by the punch, a thin wash, the frame kept', () => {
    const f = frame({ key: 'k', paint: 'logo', feedback: { turn: 0.1, zoom: 1.05, fade: 0.2, kick: 0.5 } }, 0.4);
    expect(f.ops).toEqual([
      'fill #000 1',
      'translate 100 50',
      'rotate 0.3000',
      'scale 1.25 1.25',
      'draw copy source-over',
      'fill #000 0.2',
      'paint',
    ]);
    expect(f.painted[0].halo).toBeCloseTo(0.7);
    expect(f.copy).toEqual(['draw screen copy']);
  });

  it('takes the default fade of 0.1 and a halo of 0.35', () => {
    const f = frame({ key: 'k', paint: 'logo', feedback: {} });
    expect(f.ops).toContain('fill #000 0.1');
    expect(haloOf({ key: 'k', paint: 'logo', feedback: {} })).toBeCloseTo(0.35);
  });

  it.each([
    [3, undefined, 'lighter'],
    [4, { fade: 0.3 }, 'source-over'],
  ])('paints %i mirrored copies (feedback %j) with %s', (mirror, feedback, mode) => {
    const f = frame({ key: 'k', paint: 'rose', mirror, feedback });
    expect(f.painted.length).toBe(mirror);
    expect(f.painted.every((p) => p.mode === mode && p.mirrored)).toBe(true);
    const turns = f.ops.filter((o) => o.startsWith('rotate')).slice(feedback ? 1 : 0);
    expect(turns).toEqual(Array.from({ length: mirror }, (_, r) => `rotate ${((r / mirror) * Math.PI * 2).toFixed(4)}`));
    // Odd copies are flipped.
    expect(f.ops.filter((o) => o === 'scale 1 -1').length).toBe(Math.floor(mirror / 2));
  });

  it('resizes both canvases together and only on a change', () => {
    const { screen, feedback } = surfaces();
    expect(fitSurfaces(screen, feedback, 300, 200, 1, createPaintState())).toBe(true);
    expect([screen.canvas.width, screen.canvas.height, feedback.canvas.width, feedback.canvas.height]).toEqual([300, 200, 300, 200]);
    expect(fitSurfaces(screen, feedback, 300, 200, 1, createPaintState())).toBe(false);
  });
});
