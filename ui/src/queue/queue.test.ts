import { describe, expect, it } from 'vitest';
import { QueueStore, type QueueDeps, type View } from './store.svelte';
import { formatTime, formatTotal } from './time';

describe('formatTime', () => {
  it.each([
    [0, '00:00'],
    [59.9, '00:59'],
    [60, '01:00'],
    [605.5, '10:05'],
    [7385, '123:05'],
    [-1, '--:--'],
    [-0.001, '--:--'],
    [NaN, '--:--'],
    [Infinity, '--:--'],
  ])('%s s -> %s', (s, text) => expect(formatTime(s)).toBe(text));
});

describe('formatTotal', () => {
  it.each([
    [0, '00:00'],
    [-5, '00:00'],
    [NaN, '00:00'],
    [Infinity, '00:00'],
    [0.4, '00:00'],
    [2.5, '00:02'],
    [59.9, '00:59'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3661, '1:01:01'],
    [36000 + 125, '10:02:05'],
  ])('%s s -> %s', (s, text) => expect(formatTotal(s)).toBe(text));
});

const view = (n: number, current: number | null): View => ({
  entries: Array.from({ length: n }, (_, i) => ({ path: `/m/${i}.flac`, title: `T${i}`, duration: 2, source: 'local' })),
  current,
});

function backend(answers: Record<string, (args?: Record<string, unknown>) => unknown>) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const logs: string[] = [];
  const deps: QueueDeps = {
    inShell: true,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      const a = answers[cmd];
      if (!a) throw `polecenie ${cmd} nie jest dostępne w tej wersji programu`;
      return a(args) as T;
    },
    listen: <T>(name: string, h: (p: T) => void) => {
      const set = listeners.get(name) ?? new Set();
      listeners.set(name, set);
      set.add(h as (p: unknown) => void);
      return () => set.delete(h as (p: unknown) => void);
    },
    log: (level, text) => logs.push(`${level}: ${text}`),
  };
  const fire = (name: string, payload: unknown) => listeners.get(name)?.forEach((h) => h(payload));
  const count = (name: string) => listeners.get(name)?.size ?? 0;
  return { deps, calls, fire, count, logs };
}

describe('QueueStore', () => {
  it('subscribes once however often it is started, and reads the queue', async () => {
    const b = backend({ playlist_view: () => view(2, 1) });
    const q = new QueueStore(b.deps);
    await q.start();
    await q.start();
    expect(b.count('playlist:changed')).toBe(1);
    expect(b.count('playlist:current')).toBe(1);
    expect(q.entries).toHaveLength(2);
    expect(q.currentEntry?.title).toBe('T1');
    q.dispose();
    expect(b.count('playlist:changed')).toBe(0);
  });

  it.each([
    [1, 1],
    [2, null], // not below the number of entries the store holds
    [null, null],
    [-1, null],
  ])('"playlist:current" with %s sets current to %s', async (index, expected) => {
    const b = backend({ playlist_view: () => view(2, 0) });
    const q = new QueueStore(b.deps);
    await q.start();
    b.fire('playlist:current', { current: index, path: null });
    expect(q.current).toBe(expected);
  });

  it('takes "playlist:changed" views whole', async () => {
    const b = backend({ playlist_view: () => view(0, null) });
    const q = new QueueStore(b.deps);
    await q.start();
    b.fire('playlist:changed', view(3, 2));
    expect(q.entries.map((e) => e.title)).toEqual(['T0', 'T1', 'T2']);
    expect(q.current).toBe(2);
  });

  it('sends the commands with their keys and takes their answers', async () => {
    const b = backend({
      playlist_view: () => view(3, null),
      playlist_select: (a) => view(3, a!.index as number),
      playlist_next: () => view(3, 2),
      playlist_add: () => view(4, 2),
    });
    const q = new QueueStore(b.deps);
    await q.start();
    await q.select(1);
    expect(q.current).toBe(1);
    await q.next();
    expect(q.current).toBe(2);
    await q.add([]);
    await q.add(['/m/x.flac']);
    expect(q.entries).toHaveLength(4);
    expect(b.calls).toEqual([
      ['playlist_view', undefined],
      ['playlist_select', { index: 1 }],
      ['playlist_next', undefined],
      ['playlist_add', { paths: ['/m/x.flac'] }],
    ]);
  });

  it('logs a failed command and keeps what it held', async () => {
    const b = backend({ playlist_view: () => view(2, 0) });
    const q = new QueueStore(b.deps);
    await q.start();
    await q.previous();
    expect(q.entries).toHaveLength(2);
    expect(q.current).toBe(0);
    expect(b.logs).toEqual([
      'error: playlist_previous nie powiodło się: polecenie playlist_previous nie jest dostępne w tej wersji programu',
    ]);
  });

  it('outside the shell sends nothing and stays empty', async () => {
    const b = backend({ playlist_view: () => view(2, 0) });
    const q = new QueueStore({ ...b.deps, inShell: false });
    await q.start();
    await q.next();
    expect(b.calls).toEqual([]);
    expect(q.entries).toEqual([]);
  });
});
