import { describe, expect, it } from 'vitest';
import { UI_TEXT } from '../../i18n';
import { EQ_VISIBLE, PRESETS } from './eq';
import { EqualizerStore, LOAD_TRIES, MAX_IN_FLIGHT, READOUT_MS, type EqualizerDeps } from './equalizer.svelte';
import {
  curvePath,
  frequencyText,
  frequencyToPosition,
  gainText,
  gainToPosition,
  matchPreset,
  positionToFrequency,
  positionToGain,
  positionToQuality,
  presetGains,
  qualityToPosition,
  type EqView,
} from './logic';

const DEFAULT_BANDS = [60, 170, 310, 600, 1000, 3000, 6000, 12000, 14000, 16000];
// The engine's defaults as its 32-bit floats reach the page.
const DEFAULT_QUALITIES = [
  0.9181369, 1.3222394, 1.5368419, 1.7476431, 1.0444365, 1.1949383, 1.4142135, 2.6808453, 4, 4,
].map(Math.fround);
const ROCK = [5, 3, -4, -6, -2, 3, 6, 8, 8, 8];

function view(over: Partial<EqView> = {}): EqView {
  return {
    on: false,
    preamp: 0,
    gains: Array(10).fill(0),
    bands: DEFAULT_BANDS.slice(),
    qualities: DEFAULT_QUALITIES.slice(),
    default_bands: DEFAULT_BANDS.slice(),
    default_qualities: DEFAULT_QUALITIES.slice(),
    range: 12,
    min_hz: 20,
    max_hz: 20000,
    min_q: 0.1,
    max_q: 10,
    ...over,
  };
}

describe('slider mappings', () => {
  it.each([
    // position, range, dB
    [0.5, 12, 0],
    [1, 12, 12],
    [0, 12, -12],
    [0.75, 12, 6],
    [0.6, 12, 2.5], // 2.4 dB rounds to the nearest half
    [0.615, 12, 3], // 2.76 dB
    [0.49, 12, 0], // -0.24 dB: nearer to 0 than to -0.5
    [0.485, 12, -0.5], // -0.36 dB
    [1.2, 12, 12], // beyond the track: clamped
    [-0.3, 12, -12],
    [0.9, 6, 5],
  ])('position %s at range %s reads %s dB', (position, range, db) => {
    expect(positionToGain(position, range)).toBe(db);
  });

  it.each([
    [0, 12, 0.5],
    [12, 12, 1],
    [-6, 12, 0.25],
    [3, 6, 0.75],
  ])('%s dB at range %s sits at position %s', (db, range, position) => {
    expect(gainToPosition(db, range)).toBe(position);
  });

  it('gives exactly 0 dB for a pointer caught by the 0.5 snap', async () => {
    const { applySnap } = await import('../../controls/logic');
    expect(positionToGain(applySnap(0.535, 0.5), 12)).toBe(0);
    expect(positionToGain(applySnap(0.55, 0.5), 12)).toBe(1); // 1.2 dB, outside the snap
  });

  it.each([
    // position, Hz: the step grows at 100, 1000 and 10000 Hz
    [0.5, 630], // √(20 × 20000) = 632.46
    [0, 20],
    [1, 20000],
    [frequencyToPosition(57.3, 20, 20000), 57], // 1 Hz steps below 100
    [frequencyToPosition(99.4, 20, 20000), 99],
    [frequencyToPosition(101.2, 20, 20000), 100], // 5 Hz steps from 100
    [frequencyToPosition(997, 20, 20000), 995],
    [frequencyToPosition(1024, 20, 20000), 1000], // 50 Hz steps from 1000
    [frequencyToPosition(9960, 20, 20000), 9950],
    [frequencyToPosition(10040, 20, 20000), 10000], // 100 Hz steps from 10000
    [frequencyToPosition(19970, 20, 20000), 20000],
    [1.5, 20000], // clamped at the top
    [-1, 20],
  ])('frequency position %s gives %s Hz', (position, hz) => {
    expect(positionToFrequency(position, 20, 20000)).toBe(hz);
  });

  it.each([
    [5, 0],
    [30000, 1],
    [632.4555, 0.5],
  ])('%s Hz sits at position %s (clamped to the track)', (hz, position) => {
    expect(frequencyToPosition(hz, 20, 20000)).toBeCloseTo(position, 6);
  });

  it.each([
    [0.5, 1],
    [0, 0.1],
    [1, 10],
    [qualityToPosition(1.414, 0.1, 10), 1.4], // rounded to 0.05
    [qualityToPosition(2.68, 0.1, 10), 2.7],
    [qualityToPosition(0.12, 0.1, 10), 0.1],
    [1.3, 10],
    [-0.2, 0.1],
  ])('Q position %s gives %s', (position, q) => {
    expect(positionToQuality(position, 0.1, 10)).toBe(q);
  });
});

describe('texts', () => {
  it.each([
    [1000, '1k'],
    [1250, '1.25k'],
    [12000, '12k'],
    [630, '630'],
    [60, '60'],
    [16000, '16k'],
  ])('%s Hz reads %s', (hz, text) => {
    expect(frequencyText(hz)).toBe(text);
  });

  it.each([
    [3.5, '+3.5 dB'],
    [-2, '-2.0 dB'],
    [0, '0.0 dB'],
    [-0, '0.0 dB'],
    [12, '+12.0 dB'],
  ])('%s dB reads %s', (db, text) => {
    expect(gainText(db)).toBe(text);
  });
});

describe('preset matching', () => {
  const at = (over: Partial<{ gains: number[]; bands: number[]; qualities: number[] }> = {}) =>
    matchPreset({
      gains: ROCK,
      bands: DEFAULT_BANDS,
      qualities: DEFAULT_QUALITIES,
      defaultBands: DEFAULT_BANDS,
      defaultQualities: DEFAULT_QUALITIES,
      ...over,
    });
  const changed = (list: number[], i: number, by: number) => list.map((v, k) => (k === i ? v + by : v));

  it.each([
    ['Rock at the defaults', {}, 'rock'],
    ['one frequency 5 Hz off', { bands: changed(DEFAULT_BANDS, 3, 5) }, null],
    ['one frequency 0.4 Hz off', { bands: changed(DEFAULT_BANDS, 3, 0.4) }, 'rock'],
    ['one Q 0.006 off', { qualities: changed(DEFAULT_QUALITIES, 7, 0.006) }, null],
    ['one Q 0.004 off', { qualities: changed(DEFAULT_QUALITIES, 7, 0.004) }, 'rock'],
    ['gains within 0.05 dB', { gains: ROCK.map((g, i) => g + (i % 2 ? 0.05 : -0.05)) }, 'rock'],
    ['one gain 0.1 dB off', { gains: changed(ROCK, 0, 0.1) }, null],
    ['flat', { gains: Array(10).fill(0) }, 'flat'],
    ['nine bands', { bands: DEFAULT_BANDS.slice(0, 9) }, null],
    ['nine gains', { gains: ROCK.slice(0, 9) }, null],
  ] as const)('%s', (_, over, key) => {
    expect(at(over as never)).toBe(key);
  });

  it('matches every preset by its own gains, first in table order', () => {
    for (const p of PRESETS) expect(at({ gains: p.gains.slice() })).toBe(p.key);
  });

  it.each([
    [12, [-6, -6, -5, -2, 1, 5, 8, 9, 9, 10]],
    [6, [-6, -6, -5, -2, 1, 5, 6, 6, 6, 6]],
  ])('treble at range %s', (range, gains) => {
    expect(presetGains('treble', range)).toEqual(gains);
  });
});

describe('response curve', () => {
  const curve = (gains: number[], bands = DEFAULT_BANDS) =>
    curvePath({ gains, bands, defaultBands: DEFAULT_BANDS, range: 12, minHz: 20, maxHz: 20000 });

  it('draws flat as a straight line at the zero line', () => {
    expect(curve(Array(10).fill(0))).toBe(
      'M0.00,50.00 L15.90,50.00 C23.44,50.00 23.44,50.00 30.98,50.00 C35.33,50.00 35.33,50.00 39.68,50.00 C44.46,50.00 44.46,50.00 49.24,50.00 ' +
        'C52.93,50.00 52.93,50.00 56.63,50.00 C64.58,50.00 64.58,50.00 72.54,50.00 C77.55,50.00 77.55,50.00 82.57,50.00 C87.59,50.00 87.59,50.00 92.61,50.00 ' +
        'C93.72,50.00 93.72,50.00 94.84,50.00 C95.80,50.00 95.80,50.00 96.77,50.00 L100.00,50.00',
    );
  });

  it('draws Rock through the band gains', () => {
    expect(curve(ROCK)).toBe(
      'M0.00,30.83 L15.90,30.83 C23.44,30.83 23.44,38.50 30.98,38.50 C35.33,38.50 35.33,65.33 39.68,65.33 C44.46,65.33 44.46,73.00 49.24,73.00 ' +
        'C52.93,73.00 52.93,57.67 56.63,57.67 C64.58,57.67 64.58,38.50 72.54,38.50 C77.55,38.50 77.55,27.00 82.57,27.00 C87.59,27.00 87.59,19.33 92.61,19.33 ' +
        'C93.72,19.33 93.72,19.33 94.84,19.33 C95.80,19.33 95.80,19.33 96.77,19.33 L100.00,19.33',
    );
  });

  it('sorts the points by frequency and takes the default for a band without one', () => {
    const path = curve([6, -6, 0], [1000, 60]);
    // 60 Hz (−6 dB) first, then 310 Hz from the defaults (0 dB), then 1000 Hz (+6 dB).
    expect(path.startsWith('M0.00,73.00 L15.90,73.00 C')).toBe(true);
    expect(path.endsWith(' 56.63,27.00 L100.00,27.00')).toBe(true);
    expect(path).toContain(' 39.68,50.00 ');
  });

  it.each([[[]], [[3]]])('draws nothing for %j', (gains) => {
    expect(curve(gains)).toBe('');
  });
});

/** A shell that answers from handlers and records every call. */
function fakeShell(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const logs: string[] = [];
  const emitted: Array<[string, unknown]> = [];
  const listeners = new Map<string, (p: unknown) => void>();
  const timers: Array<{ at: number; fn: () => void; live: boolean }> = [];
  let now = 0;
  let sleeps = 0;
  const deps: EqualizerDeps = {
    inShell: true,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args ?? {}]);
      const h = handlers[cmd];
      if (!h) throw `polecenie ${cmd} nie jest dostępne w tej wersji programu`;
      const out = h(args ?? {});
      if (out instanceof Error) throw out.message;
      return (await out) as T;
    },
    listen: <T>(name: string, h: (p: T) => void) => {
      listeners.set(name, h as (p: unknown) => void);
      return () => listeners.delete(name);
    },
    emit: async (name, payload) => {
      emitted.push([name, payload]);
    },
    log: (level, text) => logs.push(`${level}: ${text}`),
    sleep: async () => {
      sleeps++;
    },
    later: (ms, fn) => {
      const t = { at: now + ms, fn, live: true };
      timers.push(t);
      return () => (t.live = false);
    },
    text: () => UI_TEXT.pl.eq,
  };
  const advance = (ms: number) => {
    now += ms;
    for (const t of timers) if (t.live && t.at <= now) ((t.live = false), t.fn());
  };
  const count = (cmd: string) => calls.filter(([c]) => c === cmd).length;
  return { deps, calls, logs, emitted, listeners, advance, count, sleeps: () => sleeps };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

async function loaded(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}, v = view()) {
  const shell = fakeShell({
    eq_state: () => v,
    settings_snapshot: () => ({ grip: 120, round: true, lang: 'pl' }),
    eq_set: () => null,
    eq_save: () => null,
    ...handlers,
  });
  const store = new EqualizerStore(shell.deps);
  await store.load();
  shell.calls.length = 0;
  return { store, ...shell };
}

describe('loading', () => {
  it('asks both commands together until the view comes, then takes it and the slider settings', async () => {
    const answers: unknown[] = [null, null, view({ on: true, preamp: -3, gains: ROCK.slice() })];
    const shell = fakeShell({
      eq_state: () => answers.shift(),
      settings_snapshot: () => ({ grip: 150, round: true, lang: 'pl' }),
    });
    const store = new EqualizerStore(shell.deps);
    await store.load();
    expect(shell.calls.map(([c]) => c)).toEqual([
      'eq_state', 'settings_snapshot', 'eq_state', 'settings_snapshot', 'eq_state', 'settings_snapshot',
    ]);
    expect(shell.sleeps()).toBe(2);
    expect([store.on, store.preamp, store.gains, store.preset]).toEqual([true, -3, ROCK, 'rock']);
    expect([store.grip, store.round]).toEqual([150, true]);
    expect(shell.logs).toEqual([]);
  });

  it('stops after exactly 100 null answers and stays empty', async () => {
    const shell = fakeShell({ eq_state: () => null, settings_snapshot: () => null });
    const store = new EqualizerStore(shell.deps);
    await store.load();
    expect(shell.count('eq_state')).toBe(LOAD_TRIES);
    expect(LOAD_TRIES).toBe(100);
    expect(shell.sleeps()).toBe(99);
    expect([store.gains, store.curve, shell.logs]).toEqual([[], '', []]);
    // Without the engine's state the page must not overwrite it.
    shell.calls.length = 0;
    store.movePreamp(0.9);
    store.resetPreamp();
    store.toggleOn();
    store.pickPreset('rock');
    store.moveFrequency(0.5);
    store.resetParameters();
    await settle();
    expect([shell.calls, store.on, store.preamp]).toEqual([[], false, 0]);
  });

  it.each([
    ['eq_state', { eq_state: () => new Error('silnik nie odpowiada'), settings_snapshot: (): unknown => null }],
    ['settings_snapshot', { eq_state: () => view(), settings_snapshot: (): unknown => new Error('silnik nie odpowiada') }],
  ])('logs one line and stops when %s fails', async (_, handlers) => {
    const shell = fakeShell(handlers);
    const store = new EqualizerStore(shell.deps);
    await store.load();
    expect(shell.logs).toEqual(['error: nie mogę odczytać nastaw korektora: silnik nie odpowiada']);
    expect(shell.count('eq_state')).toBe(1);
    expect(store.gains).toEqual([]);
  });

  it('keeps the slider settings of a null snapshot', async () => {
    const shell = fakeShell({ eq_state: () => view(), settings_snapshot: () => null });
    const store = new EqualizerStore(shell.deps);
    await store.load();
    expect([store.grip, store.round, store.gains.length]).toEqual([100, false, 10]);
  });

  it('draws what it can of a short view and logs what was missing', async () => {
    const { store, logs } = await loaded({}, view({ gains: [3], bands: [], qualities: [1] }));
    expect(store.gains).toEqual([3]);
    expect(store.curve).toBe('');
    expect(logs).toEqual([
      'error: nie mogę odczytać nastaw korektora: niepełne nastawy (gains: 1 z 10, bands: 0 z 10, qualities: 1 z 10)',
    ]);
    // Still usable: a move sends what the page has.
    store.moveBand(0, 0.75);
    expect(store.gains).toEqual([6]);
    expect(store.readout).toBe('60 Hz: +6.0 dB');
  });

  it('follows the grip and thumb events', async () => {
    const shell = fakeShell({ eq_state: () => view(), settings_snapshot: () => null });
    const store = new EqualizerStore(shell.deps);
    const stop = store.start();
    shell.listeners.get('settings:grip')!(150);
    shell.listeners.get('settings:thumb')!(true);
    expect([store.grip, store.round]).toEqual([150, true]);
    shell.listeners.get('settings:grip')!(400);
    expect(store.grip).toBe(150);
    stop();
    expect(shell.listeners.size).toBe(0);
  });
});

describe('actions', () => {
  const setArgs = (calls: Array<[string, Record<string, unknown>]>) =>
    calls.filter(([c]) => c === 'eq_set').map(([, a]) => a);

  it.each([
    ['move a band', (s: EqualizerStore) => s.moveBand(3, 0.75), '600 Hz: +6.0 dB', false],
    ['move the preamp', (s: EqualizerStore) => s.movePreamp(0.25), 'Przedwzmacniacz: -6.0 dB', false],
    ['reset a band', (s: EqualizerStore) => s.resetBand(2), '310 Hz: 0.0 dB', true],
    ['reset the preamp', (s: EqualizerStore) => s.resetPreamp(), 'Przedwzmacniacz: 0.0 dB', true],
    ['move the frequency', (s: EqualizerStore) => s.moveFrequency(0.5), 'Częstotliwość: 630 Hz', false],
    ['move the Q', (s: EqualizerStore) => s.moveQuality(0.5), 'Q / szerokość: 1.00', false],
    ['reset the parameters', (s: EqualizerStore) => s.resetParameters(), 'Przywrócono fabryczne Hz i Q wybranego pasma', true],
    ['pick a preset', (s: EqualizerStore) => s.pickPreset('bass'), 'Pełny bas', true],
  ])('%s: readout, eq_set, and eq_save when committed', async (_, act, readout, saved) => {
    const { store, calls, count, advance } = await loaded();
    act(store);
    await settle();
    expect(store.readout).toBe(readout);
    expect(count('eq_set')).toBe(1);
    expect(count('eq_save')).toBe(saved ? 1 : 0);
    advance(READOUT_MS - 1);
    expect(store.readout).toBe(readout);
    advance(1);
    expect(store.readout).toBe('');
    expect(Object.keys(setArgs(calls)[0])).toEqual(['preamp', 'bands', 'frequencies', 'qualities']);
  });

  it('sends the full parameter set: a band move, then the release saves', async () => {
    const { store, calls } = await loaded();
    store.moveBand(9, 1);
    store.commitBand(9, 1);
    await settle();
    expect(calls.map(([c]) => c)).toEqual(['eq_set', 'eq_set', 'eq_save']);
    expect(calls[1][1]).toEqual({
      preamp: 0,
      bands: [0, 0, 0, 0, 0, 0, 0, 0, 0, 12],
      frequencies: DEFAULT_BANDS,
      qualities: DEFAULT_QUALITIES,
    });
    expect(store.selected).toBe(9);
  });

  it('retunes the selected band and resets it to the factory values', async () => {
    const { store, calls } = await loaded({}, view({ gains: ROCK.slice() }));
    store.selectBand(4);
    store.moveFrequency(0.5);
    store.moveQuality(1);
    expect(store.bands[4]).toBe(630);
    expect(store.qualities[4]).toBe(10);
    expect(store.preset).toBeNull();
    store.resetParameters();
    expect(store.bands).toEqual(DEFAULT_BANDS);
    expect(store.qualities).toEqual(DEFAULT_QUALITIES);
    expect(store.preset).toBe('rock');
    await settle();
    expect(calls.map(([c]) => c)).toEqual(['eq_set', 'eq_set', 'eq_set', 'eq_save']);
  });

  it('clamps a preset to the range and closes the menu', async () => {
    const { store, calls } = await loaded({}, view({ range: 6 }));
    store.toggleMenu();
    store.pickPreset('treble');
    expect(store.menuOpen).toBe(false);
    expect(store.gains).toEqual([-6, -6, -5, -2, 1, 5, 6, 6, 6, 6]);
    expect(store.preset).toBeNull(); // the clamped gains are no preset
    await settle();
    expect(calls[0][1].bands).toEqual([-6, -6, -5, -2, 1, 5, 6, 6, 6, 6]);
  });

  it('flips ON at once and takes the answer', async () => {
    let answer: boolean | Error = true;
    const { store, calls, logs } = await loaded({ eq_on_set: () => answer });
    store.toggleOn();
    expect([store.on, store.readout]).toEqual([true, 'Korektor włączony']);
    await settle();
    expect(calls).toEqual([['eq_on_set', { value: true }]]);
    // The engine may answer otherwise; its answer stands.
    answer = true;
    store.toggleOn();
    expect(store.on).toBe(false);
    await settle();
    expect(store.on).toBe(true);
    // A failure keeps the page's state and is logged.
    answer = new Error('brak silnika');
    store.toggleOn();
    await settle();
    expect(store.on).toBe(false);
    expect(logs).toEqual(['error: nie mogę przełączyć korektora: brak silnika']);
  });

  it('logs a failing eq_set and keeps its own values', async () => {
    const { store, logs } = await loaded({ eq_set: () => new Error('zły argument') });
    store.moveBand(0, 1);
    await settle();
    expect(store.gains[0]).toBe(12);
    expect(logs).toEqual(['error: nie mogę ustawić korektora: zły argument']);
  });

  it('never has more than a few eq_set unanswered; the newest parameters go out last', async () => {
    const answers: Array<() => void> = [];
    const { store, calls, count } = await loaded({
      eq_set: () => new Promise<null>((r) => answers.push(() => r(null))),
    });
    for (let i = 0; i <= 100; i++) store.moveBand(0, i / 100);
    await settle();
    expect(count('eq_set')).toBe(MAX_IN_FLIGHT);
    expect(store.backlog).toEqual({ inFlight: MAX_IN_FLIGHT, waiting: true });
    while (answers.length > 0) {
      answers.shift()!();
      await settle();
    }
    expect(count('eq_set')).toBe(MAX_IN_FLIGHT + 1);
    expect(calls.at(-1)![1].bands).toEqual([12, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
    expect(store.backlog).toEqual({ inFlight: 0, waiting: false });
  });

  it('closes by eq_toggle and tells the main window; Escape closes an open menu first', async () => {
    const { store, calls, emitted, logs } = await loaded({ eq_toggle: () => false });
    store.toggleMenu();
    store.escape();
    await settle();
    expect([store.menuOpen, calls]).toEqual([false, []]);
    store.escape();
    await settle();
    expect(calls).toEqual([['eq_toggle', {}]]);
    expect(emitted).toEqual([[EQ_VISIBLE, false]]);
    expect(EQ_VISIBLE).toBe('eq:visible');
    expect(logs).toEqual([]);
  });

  it('logs a failing eq_toggle and emits nothing', async () => {
    const { store, emitted, logs } = await loaded({ eq_toggle: () => new Error('brak okna') });
    await store.close();
    expect(emitted).toEqual([]);
    expect(logs).toEqual(['error: nie mogę schować korektora: brak okna']);
  });

  it('sends nothing outside the shell', async () => {
    const shell = fakeShell();
    const store = new EqualizerStore({ ...shell.deps, inShell: false });
    store.start();
    store.apply(view());
    store.moveBand(0, 1);
    store.toggleOn();
    await store.close();
    expect(shell.calls).toEqual([]);
    expect(store.on).toBe(true);
  });
});
