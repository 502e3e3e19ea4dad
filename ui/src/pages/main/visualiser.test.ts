import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Ctx, Palette } from './draw';
import { barMarks, TRAILS_MS, Visualiser, type VisualiserOptions } from './visualiser';
import { emptyTrails } from './logic';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const palette: Palette = { off: 'o', low: 'l', mid: 'm', high: 'h', dim: 'd', muted: 'u', vivid: 'v', rgb: '1 2 3' };

/** A canvas context that counts frames (each frame starts by clearing) and keeps the last frame's cells. */
function fakeCanvas() {
  const state = { frames: 0, cells: [] as string[], strokes: 0 };
  const ctx = {
    fillStyle: '' as unknown,
    strokeStyle: '' as unknown,
    globalAlpha: 1,
    lineWidth: 1,
    lineJoin: 'miter',
    lineCap: 'butt',
    clearRect: () => {
      state.frames++;
      state.cells = [];
      state.strokes = 0;
    },
    fillRect: (x: number, y: number) => state.cells.push(`${x},${y}:${String(ctx.fillStyle)}`),
    createLinearGradient: () => ({ addColorStop: () => {}, toString: () => 'lit' }),
    beginPath: () => {},
    moveTo: () => {},
    lineTo: () => {},
    closePath: () => {},
    stroke: () => state.strokes++,
    fill: () => {},
    setLineDash: () => {},
  };
  return { ctx: ctx as unknown as Ctx, state };
}

function setup(options: Partial<VisualiserOptions> = {}) {
  const vis = new Visualiser();
  const { ctx, state } = fakeCanvas();
  vis.setOptions({ mode: 'bars', active: false, peaks: true, echo: true, falloff: 1, ...options });
  vis.setSurface({ ctx, w: 238, h: 126, px: 1, palette });
  return { vis, state, options: { mode: 'bars', active: false, peaks: true, echo: true, falloff: 1, ...options } as VisualiserOptions };
}

const level = (v: number) => new Array(24).fill(v);

describe('Visualiser bars', () => {
  it('draws at most one frame per step while playing, however many answers came in between', async () => {
    const { vis, state } = setup({ active: true });
    const start = state.frames;
    for (let k = 0; k < 30; k++) {
      vis.spectrum(level(((k % 5) + 1) / 8));
      vis.spectrum(level(((k % 3) + 1) / 9));
      await vi.advanceTimersByTimeAsync(TRAILS_MS);
    }
    expect(state.frames - start).toBeLessThanOrEqual(30);
    expect(state.frames - start).toBeGreaterThanOrEqual(25);
  });

  it('stops drawing once silence has let every mark fall, and draws nothing while nothing changes', async () => {
    const { vis, state } = setup({ active: true });
    vis.spectrum(level(1));
    await vi.advanceTimersByTimeAsync(TRAILS_MS);
    vis.spectrum(level(0));
    // The slowest mark (trail, 0.28 a step) falls 16 segments in under 60 steps.
    await vi.advanceTimersByTimeAsync(60 * TRAILS_MS);
    const settled = state.frames;
    await vi.advanceTimersByTimeAsync(100 * TRAILS_MS);
    expect(state.frames).toBe(settled);
    expect(state.cells.every((c) => c.endsWith(':o'))).toBe(true);
  });

  it('runs no timer while paused; the cleared spectrum draws the empty bars once', async () => {
    const { vis, state, options } = setup({ active: true });
    vis.spectrum(level(0.5));
    await vi.advanceTimersByTimeAsync(TRAILS_MS);
    expect(state.cells.some((c) => c.endsWith(':lit'))).toBe(true);
    vis.setOptions({ ...options, active: false });
    vis.spectrum([]);
    const after = state.frames;
    expect(state.cells.every((c) => c.endsWith(':o'))).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(5000);
    expect(state.frames).toBe(after);
  });

  it('toggling the peaks neither restarts the steps nor leaves a stale frame', async () => {
    const { vis, state, options } = setup({ active: true });
    vis.spectrum(level(0.5));
    await vi.advanceTimersByTimeAsync(TRAILS_MS);
    const withPeaks = state.cells.length;
    vis.setOptions({ ...options, peaks: false });
    expect(vi.getTimerCount()).toBe(1);
    expect(state.cells.length).toBe(withPeaks - 24); // one peak cell per bar is gone
  });

  it.each([
    // heights, trails, peaks, echo -> first bar's marks
    [[5], { peak: [9.4], echo: [7.9], trail: [8.2] }, true, true, { h: 5, e: 7, r: 8, peak: 9 }],
    [[5], { peak: [9.4], echo: [7.9], trail: [8.2] }, false, false, { h: 5, e: 5, r: 5, peak: 0 }],
    [[5], { peak: [9.4], echo: [4.0], trail: [3.0] }, true, true, { h: 5, e: 5, r: 5, peak: 9 }],
    [[5], emptyTrails(), true, true, { h: 5, e: 5, r: 5, peak: 0 }],
  ])('marks from %j and %j', (heights, trails, peaks, echo, marks) => {
    expect(barMarks(heights, trails, peaks, echo)[0]).toEqual(marks);
  });
});

describe('Visualiser scope, waterfall and logo', () => {
  it('draws each new waveform, and nothing more once a still signal fills the four lines', () => {
    const { vis, state } = setup({ mode: 'scope', active: true });
    const start = state.frames;
    vis.wave([0, 0.5, -0.5]);
    vis.wave([0, 0.25, -0.25]);
    expect(state.frames - start).toBe(2);
    // The zero line; two ghosts (the flat line the mode started with, the first wave); the halo's two strokes and the core.
    expect(state.strokes).toBe(1 + 2 + 3);
    for (let k = 0; k < 6; k++) vis.wave([0, 0]);
    const still = state.frames;
    vis.wave([0, 0]);
    expect(state.frames).toBe(still);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('puts each spectrum in front of the waterfall, at most fourteen rows', () => {
    const { vis, state } = setup({ mode: 'waterfall', active: true });
    const start = state.frames;
    for (let k = 0; k < 20; k++) vis.spectrum(level(k / 20));
    expect(state.frames - start).toBe(20);
    for (let k = 0; k < 14; k++) vis.spectrum(level(0));
    const still = state.frames;
    vis.spectrum(level(0));
    expect(state.frames).toBe(still);
  });

  it('tells only changes of the logo pulse and leaves the canvas alone', () => {
    const { vis, state, options } = setup();
    const pulses: number[] = [];
    vis.onPulse = (p) => pulses.push(p);
    vis.setOptions({ ...options, mode: 'logo', active: true });
    const frames = state.frames;
    vis.spectrum(level(0.5));
    vis.spectrum(level(0.5));
    vis.spectrum(level(0));
    expect(pulses).toEqual([1.07, 0.82]);
    expect(state.frames).toBe(frames);
  });

  it('a new size or palette draws the picture again on the new canvas only', () => {
    const { vis, state } = setup({ mode: 'scope' });
    vis.wave([0, 1]);
    const before = state.frames;
    const next = fakeCanvas();
    vis.setSurface({ ctx: next.ctx, w: 100, h: 50, px: 2, palette });
    expect([state.frames, next.state.frames]).toEqual([before, 1]);
    vis.setSurface(null);
    vis.wave([0, -1]); // no canvas yet: the line is kept for the next one
    vis.setSurface({ ctx: next.ctx, w: 100, h: 50, px: 2, palette });
    expect(next.state.frames).toBe(2);
  });
});
