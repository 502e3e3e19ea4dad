import { describe, expect, it } from 'vitest';
import { UI_TEXT } from '../../i18n';
import {
  balanceNotice,
  barHeights,
  checkCut,
  clampGrip,
  decayTrails,
  emptyTrails,
  falloffFactor,
  logoPulse,
  modeAt,
  parseTime,
  scopeLine,
  segmentKind,
  volumeNotice,
  waterfallRows,
  type Trails,
} from './logic';

describe('cut dialog times', () => {
  it.each([
    ['42', 42],
    ['1:02', 62],
    ['1:02,5', 62.5],
    ['1:02.5', 62.5],
    [' 01:00:03 ', 3603],
    ['0:75', 75], // parts are not range-checked: 0 × 60 + 75
    ['00:00', 0],
    ['1:2:3:4', null], // four parts
    ['', null],
    ['1:', null],
    [':30', null],
    ['1,5,5', null], // only the first comma stands for the point
    ['-3', null],
    ['1e2', null],
    ['.5', null],
    ['5.', null],
    ['ab:cd', null],
  ])('%j -> %s', (text, seconds) => expect(parseTime(text)).toBe(seconds));

  it.each([
    // start, end, initial end text, exact end, duration -> result
    ['00:00', '02:05', '02:05', 125.75, 200, { ok: true, start: 0, end: 125.75 }], // untouched end: the exact value
    ['00:00', '02:06', '02:05', 125.75, 200, { ok: true, start: 0, end: 126 }],
    ['00:10', '9:00', '02:05', 125.75, 200, { ok: true, start: 10, end: 200 }], // limited to the duration
    ['1:00', '0:30', '02:05', 125.75, 200, { ok: false, error: 'cutBadRange' }],
    ['1:00', '1:00', '02:05', 125.75, 200, { ok: false, error: 'cutBadRange' }],
    ['3:30', '9:00', '02:05', 125.75, 200, { ok: false, error: 'cutBadRange' }], // starts past the end of the track
    ['x', '02:05', '02:05', 125.75, 200, { ok: false, error: 'cutBadTime' }],
    ['00:00', '1:2:3:4', '02:05', 125.75, 200, { ok: false, error: 'cutBadTime' }],
    ['3:30', '9:00', '02:05', 125.75, 0, { ok: true, start: 210, end: 540 }], // no known duration: no limit
  ] as const)('start %s end %s (shown %s, exact %s, duration %s)', (s, e, shown, exact, duration, out) => {
    expect(checkCut(s, e, shown, exact, duration)).toEqual(out);
  });
});

describe('notices', () => {
  const pl = UI_TEXT.pl.player;
  const en = UI_TEXT.en.player;
  it.each([
    [pl, 0.5, 'BALANS: ŚRODEK'],
    [pl, 0.502, 'BALANS: ŚRODEK'], // rounds to 0 %
    [pl, 0.625, 'BALANS: 25% W PRAWO'],
    [pl, 0.25, 'BALANS: 50% W LEWO'],
    [pl, 0, 'BALANS: 100% W LEWO'],
    [en, 1, 'BALANCE: 100% RIGHT'],
    [en, 0.5, 'BALANCE: CENTRE'],
  ])('balance %#', (t, b, text) => expect(balanceNotice(t, b)).toBe(text));

  it.each([
    [pl, 0.5, 'GŁOŚNOŚĆ: 50%'],
    [pl, 0.333, 'GŁOŚNOŚĆ: 33%'],
    [en, 1, 'VOLUME: 100%'],
    [en, 0, 'VOLUME: 0%'],
  ])('volume %#', (t, v, text) => expect(volumeNotice(t, v)).toBe(text));
});

describe('settings values', () => {
  it.each([
    [0, 100],
    [undefined, 100],
    [170, 150],
    [99, 100],
    [125, 125],
  ])('grip %s -> %s', (g, out) => expect(clampGrip(g)).toBe(out));

  it.each([
    [0, 'bars'],
    [1, 'scope'],
    [2, 'waterfall'],
    [3, 'logo'],
    [4, 'bars'],
    [undefined, 'bars'],
  ])('visual %s -> %s', (i, mode) => expect(modeAt(i)).toBe(mode));

  it.each([
    [0, 0.5],
    [1, 1],
    [2, 2],
    [7, 1],
  ])('falloff %s -> factor %s', (f, factor) => expect(falloffFactor(f)).toBe(factor));
});

describe('bars', () => {
  it('turns levels into lit segments, 24 bars always', () => {
    const h = barHeights([1, 0.5, 0.49, 0.02, -1, 2, NaN]);
    expect(h.slice(0, 8)).toEqual([16, 8, 8, 0, 0, 16, 0, 0]);
    expect(h).toHaveLength(24);
    expect(barHeights([])).toEqual(new Array(24).fill(0));
  });

  it('decays peak, echo and trail at their own rates behind a falling bar', () => {
    // One bar hits 10 segments, then drops to 2; falloff factor 1.
    const frames: [number, Trails][] = [];
    let trails = emptyTrails();
    for (const h of [10, 2, 2, 2]) {
      trails = decayTrails([h], trails, 1);
      frames.push([h, trails]);
    }
    const round = (v: number) => Math.round(v * 100) / 100;
    expect(frames.map(([, t]) => [round(t.peak[0]), round(t.echo[0]), round(t.trail[0])])).toEqual([
      [10, 10, 10],
      [9.65, 9.1, 9.72],
      [9.3, 8.2, 9.44],
      [8.95, 7.3, 9.16],
    ]);
  });

  it.each([
    [0.5, [9.825, 9.55, 9.86]],
    [2, [9.3, 8.2, 9.44]],
  ])('falloff factor %s scales the decay', (f, expected) => {
    const t = decayTrails([2], { peak: [10], echo: [10], trail: [10] }, f);
    [t.peak[0], t.echo[0], t.trail[0]].forEach((v, i) => expect(v).toBeCloseTo(expected[i], 9));
  });

  it('never lets a mark fall below the bar, and counts missing marks as 0', () => {
    const t = decayTrails([5, 3], { peak: [5.2], echo: [], trail: [1] }, 2);
    expect(t).toEqual({ peak: [5, 3], echo: [5, 3], trail: [5, 3] });
  });

  it.each([
    // s, h, echo, trail, echo on -> kind
    [3, 4, 7, 9, true, 'lit'],
    [4, 4, 7, 9, true, 'lit'],
    [5, 4, 7.3, 9, true, 'echo'],
    [7, 4, 7.3, 9, true, 'echo'],
    [8, 4, 7.3, 9, true, 'trail'],
    [9, 4, 7.3, 9.5, true, 'trail'],
    [10, 4, 7.3, 9.5, true, 'off'],
    [5, 4, 7, 9, false, 'off'],
  ] as const)('segment %s of bar %s (echo %s, trail %s, echo on %s) is %s', (s, h, e, t, on, kind) => {
    expect(segmentKind(s, h, e, t, on)).toBe(kind);
  });
});

describe('scope, waterfall and logo geometry', () => {
  const round = (xs: readonly number[]) => xs.map((v) => Math.round(v * 100) / 100);
  it('draws a flat line without a wave and maps samples into the box', () => {
    expect(round(scopeLine([]))).toEqual([0, 50, 100, 50]);
    expect(round(scopeLine([1, -1, 0.5, 3]))).toEqual([0, 4, 33.33, 96, 66.67, 27, 100, 4]);
  });

  it('shrinks, lifts and fades older waterfall rows, drawing the newest last', () => {
    const history = Array.from({ length: 20 }, (_, t) => [t === 0 ? 1 : 0, 0]);
    const rows = waterfallRows(history);
    expect(rows).toHaveLength(14);
    expect([round(rows[13].points), round([rows[13].opacity])]).toEqual([[0, 99, 0, 65, 100, 99, 100, 99], [1]]);
    expect([round(rows[0].points), round([rows[0].opacity])]).toEqual([[22, 48, 22, 48, 78, 48, 78, 48], [0.18]]);
  });

  it('pulses the logo with the mean level', () => {
    expect(logoPulse([])).toBe(0.82);
    expect(logoPulse([1, 0, 0.5])).toBe(1.07);
    expect(logoPulse([0.1234])).toBe(0.882);
  });
});
