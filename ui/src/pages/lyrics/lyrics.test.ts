import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../../titlebar/testing';
import { LyricsStore, POLL_MS } from './lyrics.svelte';
import { activeIndex, changedKey, headerOf, statusKey, timeLabel, type LyricsDocument } from './logic';

const doc = (over: Partial<LyricsDocument> = {}): LyricsDocument => ({
  track_key: '/a.flac',
  artist: 'A',
  title: 'T',
  lines: [
    { at: 1, text: 'one' },
    { at: 13, text: 'two' },
    { at: 20, text: '' },
  ],
  synced: true,
  source: 'file',
  status: 'ok',
  ...over,
});

const tick = () => vi.advanceTimersByTimeAsync(POLL_MS);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('active line', () => {
  it.each([
    [12.98, 1],
    [12.95, 0],
    [0.97, 0],
    [0.96, -1],
    [0, -1],
    [100, 2],
  ])('at %s the active index is %s', (pos, want) => {
    expect(activeIndex(doc(), pos)).toBe(want);
  });

  it('is -1 for plain lyrics and no document', () => {
    expect(activeIndex(doc({ synced: false, lines: [{ at: null, text: 'x' }] }), 50)).toBe(-1);
    expect(activeIndex(null, 50)).toBe(-1);
  });

  it('finds the last of equal times and works on long documents', () => {
    const lines = Array.from({ length: 10000 }, (_, i) => ({ at: Math.floor(i / 2), text: String(i) }));
    expect(activeIndex(doc({ lines }), 100)).toBe(201);
    expect(activeIndex(doc({ lines }), 4999.5)).toBe(9999);
  });
});

describe('labels', () => {
  it.each([
    [75.9, '01:15'],
    [0, '00:00'],
    [-3, '00:00'],
    [3723, '62:03'],
    [Number.NaN, '00:00'],
  ])('%s shows as %s', (t, want) => expect(timeLabel(t)).toBe(want));

  it('maps statuses to texts', () => {
    expect(['empty', 'youtube', 'missing-tags', 'instrumental', 'not-found', 'odd', undefined].map(statusKey)).toEqual([
      'noTrack',
      'youtube',
      'missingTags',
      'instrumental',
      'notFound',
      'notFound',
      'notFound',
    ]);
  });

  it('reads the announced key of a queue view', () => {
    expect(changedKey({ entries: [{ path: '/a' }, { path: '/b' }], current: 1 })).toBe('/b');
    expect(changedKey({ entries: [{ path: '/a' }], current: 3 })).toBe('');
    expect(changedKey({ entries: [{ path: '/a' }], current: null })).toBe('');
  });
});

describe('track header', () => {
  const a = doc({ track_key: '/m/a.flac', title: 'Tytuł A', artist: 'Wykonawca A' });
  const entryB = { path: '/m/b.flac', title: 'Wykonawca B — Tytuł B' };
  it.each([
    ['a settled document names its track', a, true, '/m/b.flac', entryB, 'Tytuł A', 'Wykonawca A'],
    ['loading another track: the queue entry announced', a, false, '/m/b.flac', entryB, 'Wykonawca B — Tytuł B', ''],
    ['reloading the same track keeps its document', a, false, '/m/a.flac', null, 'Tytuł A', 'Wykonawca A'],
    ['the queue not caught up yet: the file name', a, false, '/m/c.d.flac', entryB, 'c.d', ''],
    ['the first load: the current entry', null, false, null, entryB, 'Wykonawca B — Tytuł B', ''],
    ['the queue emptied', a, false, '', null, 'Quelp', ''],
    ['nothing known yet', null, false, null, null, 'Quelp', ''],
  ] as const)('%s', (_name, d, settled, announced, entry, title, artist) => {
    expect(headerOf(d, settled, announced, entry)).toEqual({ title, artist });
  });
});

describe('LyricsStore', () => {
  it('while loading and after a failed load, the header names the announced track, not the old one', async () => {
    const f = new FakeShell();
    const s = new LyricsStore(f.deps);
    s.start();
    await f.answer('playlist_view', {
      entries: [
        { path: '/a.flac', title: 'A z kolejki', duration: 3 },
        { path: '/b.flac', title: 'B z kolejki', duration: 3 },
      ],
      current: 0,
    });
    expect(s.header.title).toBe('A z kolejki');
    await f.answer('lyrics_current', doc({ track_key: '/a.flac', title: 'A', artist: 'X' }));
    expect(s.settled).toBe(true);
    expect(s.header).toEqual({ title: 'A', artist: 'X' });
    f.fire('playlist:current', { current: 1, path: '/b.flac' });
    expect(s.settled).toBe(false);
    expect(s.header).toEqual({ title: 'B z kolejki', artist: '' });
    await f.refuse('lyrics_current', 'nie mogę pobrać tekstu z LRCLIB: brak połączenia z serwerem');
    expect(s.failure).not.toBe('');
    expect(s.settled).toBe(false);
    expect(s.header).toEqual({ title: 'B z kolejki', artist: '' });
  });

  it('drops a stale answer: a track change during a load shows the second track', async () => {
    const f = new FakeShell();
    const s = new LyricsStore(f.deps);
    s.start();
    expect(s.loading).toBe(true);
    f.fire('playlist:current', { current: 1, path: '/b.flac' });
    expect(f.count('lyrics_current')).toBe(2);
    await f.answer('lyrics_current', doc({ track_key: '/a.flac', title: 'first' }));
    expect(s.doc).toBeNull();
    expect(s.loading).toBe(true);
    await f.answer('lyrics_current', doc({ track_key: '/b.flac', title: 'second' }));
    expect(s.doc?.title).toBe('second');
    expect(s.loading).toBe(false);
    expect(s.trackKey).toBe('/b.flac');
  });

  it('a stale failure is dropped too; the latest failure is shown and logged, and a retry clears it', async () => {
    const f = new FakeShell();
    const s = new LyricsStore(f.deps);
    s.start();
    void s.load();
    await f.refuse('lyrics_current', 'old');
    expect(s.failure).toBe('');
    await f.refuse('lyrics_current', 'nie mogę pobrać tekstu z LRCLIB: x');
    expect(s.failure).toBe('nie mogę pobrać tekstu z LRCLIB: x');
    expect(f.logs).toEqual(['error: nie mogę pobrać tekstu: nie mogę pobrać tekstu z LRCLIB: x']);
    void s.load();
    expect(s.failure).toBe('');
    await f.answer('lyrics_current', doc());
    expect(s.doc?.status).toBe('ok');
  });

  it('the same key announced again starts no load; another path does', async () => {
    const f = new FakeShell();
    const s = new LyricsStore(f.deps);
    s.start();
    await f.answer('lyrics_current', doc());
    f.fire('playlist:current', { current: 0, path: '/a.flac' });
    f.fire('playlist:changed', { entries: [{ path: '/a.flac' }, { path: '/c.flac' }], current: 0 });
    expect(f.count('lyrics_current')).toBe(1);
    f.fire('playlist:changed', { entries: [{ path: '/a.flac' }, { path: '/c.flac' }], current: 1 });
    expect(f.count('lyrics_current')).toBe(2);
  });

  it('polls only while synced, shown and not already waiting', async () => {
    const f = new FakeShell();
    const s = new LyricsStore(f.deps);
    s.start();
    await tick();
    expect(f.count('audio_state')).toBe(0); // nothing loaded yet
    await f.answer('lyrics_current', doc({ synced: false, lines: [{ at: null, text: 'x' }] }));
    await tick();
    expect(f.count('audio_state')).toBe(0); // plain lyrics
    void s.load();
    await f.answer('lyrics_current', doc());
    await tick();
    expect(f.count('audio_state')).toBe(1);
    await tick();
    await tick();
    expect(f.count('audio_state')).toBe(1); // the first is still waiting
    await f.answer('audio_state', { position: 12.98 });
    expect(s.position).toBe(12.98);
    expect(s.active).toBe(1);
    f.hidden = true;
    await tick();
    expect(f.count('audio_state')).toBe(1);
    f.hidden = false;
    await tick();
    expect(f.count('audio_state')).toBe(2);
    await f.refuse('audio_state', 'silnik nie odpowiada');
    expect(f.logs).toContain('error: nie mogę zsynchronizować tekstu: silnik nie odpowiada');
    await tick();
    expect(f.count('audio_state')).toBe(3); // one poll per tick after an error, never more
  });

  it('a reload sets the position back to 0', async () => {
    const f = new FakeShell();
    const s = new LyricsStore(f.deps);
    s.start();
    await f.answer('lyrics_current', doc());
    await tick();
    await f.answer('audio_state', { position: 30 });
    expect(s.active).toBe(2);
    void s.load();
    await f.answer('lyrics_current', doc());
    expect(s.position).toBe(0);
    expect(s.active).toBe(-1);
  });

  it('a seek moves the highlight at once; a failed one leaves it and logs', async () => {
    const f = new FakeShell();
    const s = new LyricsStore(f.deps);
    s.start();
    await f.answer('lyrics_current', doc());
    const seek = s.seek(doc().lines[1]);
    expect(f.calls.at(-1)).toEqual(['audio_seek', { seconds: 13 }]);
    await f.answer('audio_seek', null);
    await seek;
    expect(s.active).toBe(1);
    const bad = s.seek(doc().lines[2]);
    await f.refuse('audio_seek', 'brak utworu');
    await bad;
    expect(s.active).toBe(1);
    expect(f.logs).toEqual(['error: nie mogę przejść do wersu: brak utworu']);
    await s.seek({ at: null, text: 'plain' });
    expect(f.count('audio_seek')).toBe(2);
  });

  it('sends nothing outside the shell', async () => {
    const f = new FakeShell();
    const s = new LyricsStore({ ...f.deps, inShell: false });
    s.start();
    await tick();
    s.hide();
    expect(f.calls).toEqual([]);
    expect(s.loading).toBe(false);
  });
});
