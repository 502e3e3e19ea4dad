import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  LevelSender,
  PurgeConfirm,
  STEM_TEXT,
  StemsStore,
  formatBytes,
  groupHeaders,
  menuItem,
  progressLine,
  blockingReason,
  stemLabel,
  type JobInfo,
  type StemState,
  type Status,
  type StemsDeps,
} from './stems.svelte';

const pl = STEM_TEXT.pl;
const en = STEM_TEXT.en;
const MiB = 1024 ** 2;

function status(over: Partial<Status> = {}): Status {
  return {
    available: true,
    window_visible: false,
    plugin: { version: '1.0' },
    supported: true,
    missing_bytes: 0,
    auto_apply: false,
    track: { path: '/a.flac', title: 'A', local: true, analysis: null },
    job: null,
    mix: null,
    cache_bytes: 10,
    data_bytes: 20,
    ...over,
  };
}

function stem(id: string, kind = 'other'): StemState {
  return { id, kind, parent: null, hz: null, level: 1, muted: false, solo: false };
}

function deps(answer: (req: unknown) => unknown) {
  const sent: unknown[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const logs: string[] = [];
  const d: StemsDeps = {
    inShell: true,
    invoke: async <T,>(_cmd: string, args?: Record<string, unknown>) => {
      sent.push(args?.request);
      return answer(args?.request) as T;
    },
    listen: <T,>(name: string, h: (p: T) => void) => {
      handlers.set(name, h as (p: unknown) => void);
      return () => handlers.delete(name);
    },
    log: (_l, text) => logs.push(text),
  };
  return { d, sent, handlers, logs };
}

describe('stemLabel', () => {
  it.each([
    ['drums', 'drums', 'Perkusja'],
    ['discovered', 'drums.layer-2', 'Warstwa drums.2'],
    ['unknown', 'bass.3', 'Bas 3'],
    ['unknown', 'zither', 'zither'],
    ['vocals', 'vocals.2', 'Wokal 2'],
    // Names from the add-on that every object answers to are labels like any other.
    ['constructor', 'constructor', 'constructor'],
    ['__proto__', '__proto__', '__proto__'],
    ['toString', 'toString.2', 'toString 2'],
    ['hasOwnProperty', 'bass.valueOf', 'Bas valueOf'],
    ['other', 'constructor', 'Reszta'],
  ])('%s %s -> %s', (kind, id, label) => expect(stemLabel(kind, id, pl)).toBe(label));
  it('speaks English', () => expect(stemLabel('discovered', 'bass.layer-1', en)).toBe('Layer bass.1'));
});

describe('formatBytes', () => {
  it.each([
    [1.4 * MiB, '1 MB'],
    [1.5 * MiB, '2 MB'],
    [0, '1 MB'],
    [1024 ** 3, '1.0 GB'],
    [2.26 * 1024 ** 3, '2.3 GB'],
    [700 * MiB, '700 MB'],
  ])('%s -> %s', (n, text) => expect(formatBytes(n)).toBe(text));
});

describe('counts', () => {
  it.each([
    [1, '1 ścieżka', '1 podgrupa', '1 stem'],
    [3, '3 ścieżki', '3 podgrupy', '3 stems'],
    [5, '5 ścieżek', '5 podgrup', '5 stems'],
    [22, '22 ścieżek', '22 podgrup', '22 stems'],
    [0, '0 ścieżki', '0 podgrupy', '0 stems'],
  ])('%s', (n, stems, groups, english) => {
    expect(pl.stemsCount(n)).toBe(stems);
    expect(pl.splitInto(n)).toBe(groups);
    expect(en.stemsCount(n)).toBe(english);
  });
});

describe('group headers', () => {
  it('one header before the first of a group, none after', () => {
    const stems = [stem('drums.1'), stem('drums.2'), stem('bass', 'bass')];
    expect(groupHeaders(stems, 0, pl)).toEqual([{ prefix: 'drums', label: 'Reszta', count: 2 }]);
    expect(groupHeaders(stems, 1, pl)).toEqual([]);
    expect(groupHeaders(stems, 2, pl)).toEqual([]);
  });
  it('a deeper split gets a header per level', () => {
    const stems = [stem('a.1', 'drums'), stem('a.2.x', 'drums'), stem('a.2.y', 'drums')];
    expect(groupHeaders(stems, 1, pl).map((h) => [h.prefix, h.count])).toEqual([['a.2', 2]]);
    expect(groupHeaders(stems, 2, pl)).toEqual([]);
  });
});

describe('progress line', () => {
  const job = (phase: string, done: number, total: number): JobInfo => ({
    engine: 'e', path: '/a', phase, done, total, error: null, running: true,
  });
  it.each([
    ['model', 3 * MiB, 10 * MiB, 'Pobieranie plików analizy — 3 MB / 10 MB'],
    ['model', 5, 0, 'Pobieranie plików analizy'],
    ['separate', 1, 3, 'Rozdzielanie na ścieżki — 33%'],
    ['separate', 9, 3, 'Rozdzielanie na ścieżki — 100%'],
    ['group', 5, 0, 'Rozdzielanie brzmień elektronicznych — 0%'],
    ['decode', 1, 2, 'Dekodowanie utworu'],
    ['something', 1, 2, ''],
    ['constructor', 1, 2, ''],
    ['__proto__', 1, 2, ''],
  ])('%s %s/%s', (phase, done, total, text) => expect(progressLine(job(phase, done, total), pl)).toBe(text));
});

describe('blocking reason', () => {
  it.each([
    [null, null],
    [status({ supported: false, track: null }), 'unsupported'],
    [status({ track: null }), 'noTrack'],
    [status({ track: { path: 'u', title: '', local: false, analysis: null } }), 'remote'],
    [status(), null],
  ])('%#', (s, reason) => expect(blockingReason(s as Status | null)).toBe(reason));
});

describe('StemsStore', () => {
  it('keeps the sizes a pushed status leaves out', async () => {
    const { d, handlers } = deps(() => status());
    const store = new StemsStore(d);
    const stop = store.start();
    await vi.waitFor(() => expect(store.status?.cache_bytes).toBe(10));
    handlers.get('deconstruct:changed')!(status({ cache_bytes: null, data_bytes: null, auto_apply: true }));
    expect(store.status?.auto_apply).toBe(true);
    expect(store.status?.cache_bytes).toBe(10);
    expect(store.status?.data_bytes).toBe(20);
    stop();
    expect(handlers.size).toBe(0);
  });

  it('a failure shows until the next success and leaves the status', async () => {
    let fail = true;
    const { d, logs } = deps((req) => {
      if (fail && (req as { op: string }).op === 'analyze') throw 'analiza już trwa';
      return status();
    });
    const store = new StemsStore(d);
    await store.refresh();
    await store.run({ op: 'analyze' });
    expect(store.error).toBe('analiza już trwa');
    expect(store.status).not.toBeNull();
    expect(logs).toEqual(['dekonstrukcja: analiza już trwa']);
    fail = false;
    await store.run({ op: 'analyze' });
    expect(store.error).toBe('');
  });
});

describe('timers', () => {
  afterEach(() => vi.useRealTimers());

  it('sends one level per stem 30 ms after its last change', () => {
    vi.useFakeTimers();
    const levels: Record<string, number> = { a: 1, b: 1 };
    const sent: [string, number][] = [];
    const sender = new LevelSender((id) => levels[id], (id, level) => sent.push([id, level]));
    for (const v of [0.2, 0.4, 0.6]) {
      levels.a = v;
      sender.changed('a');
      vi.advanceTimersByTime(20);
    }
    levels.b = 0.9;
    sender.changed('b');
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(10);
    expect(sent).toEqual([['a', 0.6]]);
    vi.advanceTimersByTime(20);
    expect(sent).toEqual([['a', 0.6], ['b', 0.9]]);
  });

  it('the purge button reverts after four seconds and sends on a second click', () => {
    vi.useFakeTimers();
    let purged = 0;
    const confirm = new PurgeConfirm(() => purged++);
    confirm.click();
    expect(confirm.armed).toBe(true);
    vi.advanceTimersByTime(3999);
    expect(confirm.armed).toBe(true);
    vi.advanceTimersByTime(1);
    expect(confirm.armed).toBe(false);
    expect(purged).toBe(0);
    confirm.click();
    confirm.click();
    expect(purged).toBe(1);
    expect(confirm.armed).toBe(false);
  });
});

describe('menuItem', () => {
  it('is absent without the add-on and checked while the window shows', async () => {
    expect(await menuItem(deps(() => status({ plugin: null })).d)).toBeNull();
    const { d, sent } = deps(() => status({ window_visible: true }));
    const item = await menuItem(d);
    expect(item?.checked).toBe(true);
    expect(item?.text).toBe('DEKONSTRUKCJA Quelp');
    item!.action();
    await vi.waitFor(() => expect(sent).toContainEqual({ op: 'toggle' }));
  });
});
