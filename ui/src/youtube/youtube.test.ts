import { describe, expect, it } from 'vitest';
import { emptyStatus, YoutubeStore, type YoutubeDeps } from './store.svelte';

function setup(handlers: Record<string, (a?: Record<string, unknown>) => unknown> = {}) {
  const calls: Array<[string, unknown]> = [];
  const logs: string[] = [];
  let changed: ((p: unknown) => void) | null = null;
  let listens = 0;
  const deps: YoutubeDeps = {
    inShell: true,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      const h = handlers[cmd];
      if (!h) throw `polecenie ${cmd} nie jest dostępne w tej wersji programu`;
      return h(args) as T;
    },
    listen: <T>(_: string, h: (p: T) => void) => {
      listens++;
      changed = h as (p: unknown) => void;
      return () => (changed = null);
    },
    log: (level, text) => void logs.push(`${level}: ${text}`),
  };
  return { store: new YoutubeStore(deps), calls, logs, fire: (p: unknown) => changed?.(p), listens: () => listens };
}

describe('YoutubeStore', () => {
  it('without the service logs each failure and keeps the empty status', async () => {
    const s = setup();
    await s.store.start();
    await s.store.start();
    expect(s.listens()).toBe(1);
    await s.store.load('PL1');
    expect(s.store.status).toEqual(emptyStatus());
    expect(s.logs).toEqual([
      'error: youtube_status nie powiodło się: polecenie youtube_status nie jest dostępne w tej wersji programu',
      'error: youtube_load nie powiodło się: polecenie youtube_load nie jest dostępne w tej wersji programu',
    ]);
  });

  it('takes every event and answer as the whole status', async () => {
    const s = setup({ youtube_pin: () => ({ connected: true, pinned: [{ id: 'PL2', title: 'B', count: 3 }] }) });
    await s.store.start();
    s.fire({ progress: { active: true, stage: 'titles', done: 3, total: 12 } });
    expect(s.store.status.progress).toEqual({ active: true, stage: 'titles', done: 3, total: 12 });
    s.fire('garbage');
    expect(s.store.status.progress.active).toBe(true);
    await s.store.pin('https://youtu.be/x');
    expect(s.calls.at(-1)).toEqual(['youtube_pin', { url: 'https://youtu.be/x' }]);
    expect(s.store.status.connected).toBe(true);
    expect(s.store.status.pinned).toEqual([{ id: 'PL2', title: 'B', count: 3 }]);
    expect(s.store.status.progress.active).toBe(false);
  });
});
