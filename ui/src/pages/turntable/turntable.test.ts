import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, flush } from '../../titlebar/testing';
import { TurntableStore } from './turntable.svelte';
import { deckView, playbackOf, REST, type DeckInput } from './logic';

let fake: FakeShell;
const after = (ms: number) => vi.advanceTimersByTimeAsync(ms);
const track = (position: number, duration: number, playing: boolean) => ({ position, duration, playing });

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeShell();
});
afterEach(() => {
  vi.useRealTimers();
});

/** A started page whose first poll answered `state`. */
async function opened(state: unknown = track(0, 0, false)) {
  const store = new TurntableStore(fake.deps);
  const stop = store.start();
  await fake.answer('audio_state', state);
  return { store, stop };
}

describe('derived values', () => {
  const input = (over: Partial<DeckInput> = {}): DeckInput => ({
    local: { ...REST },
    tube: { ...REST },
    source: 'local',
    held: false,
    phase: 'normal',
    ...over,
  });

  it.each([
    ['no track', input(), { spinning: false, tracking: false, armAngle: 0, interactive: false, status: 'empty' }],
    ['start of a playing track', input({ local: track(0, 200, true) }),
      { spinning: true, tracking: true, armAngle: 43, interactive: true, status: 'playing' }],
    ['half way', input({ local: track(100, 200, true) }), { armAngle: 49.5, status: 'playing' }],
    ['the end', input({ local: track(200, 200, true) }), { armAngle: 56 }],
    ['past the end', input({ local: track(260, 200, false) }), { armAngle: 56, status: 'paused' }],
    ['loaded, not started', input({ local: track(0, 200, false) }),
      { spinning: false, tracking: false, armAngle: 0, interactive: true, status: 'stopped' }],
    ['hardly started, stopped', input({ local: track(0.04, 200, false) }), { tracking: false, status: 'paused' }],
    ['paused', input({ local: track(50, 200, false) }), { spinning: false, tracking: true, status: 'paused' }],
    ['held', input({ local: track(50, 200, false), held: true }), { status: 'paused' }],
    ['returning', input({ local: track(50, 200, true), phase: 'returning' }),
      { spinning: false, tracking: false, armAngle: 0, interactive: false, status: 'changing' }],
    ['dropping', input({ local: track(150, 200, true), phase: 'dropping' }),
      { spinning: true, tracking: true, armAngle: 43, interactive: false, status: 'changing' }],
    ['YouTube plays', input({ source: 'tube', local: track(5, 200, true), tube: track(30, 60, true) }),
      { spinning: true, armAngle: 49.5, interactive: false, sourceLabel: 'YOUTUBE' }],
  ])('%s', (_name, state, expected) => {
    expect(deckView(state)).toMatchObject(expected);
  });

  it.each([
    [null, REST],
    ['x', REST],
    [{ position: '3', duration: NaN, playing: 'yes' }, REST],
    [{ position: -2, duration: Infinity, playing: true }, { position: 0, duration: 0, playing: true }],
    [{ position: 3, duration: 9, playing: false, ended: true }, { position: 3, duration: 9, playing: false }],
  ])('a playback record from %j', (value, expected) => {
    expect(playbackOf(value)).toEqual(expected);
  });
});

describe('arm phases', () => {
  it('before any track: at rest, nothing to grab', async () => {
    const { store } = await opened();
    expect(store.view).toMatchObject({ status: 'empty', armAngle: 0, spinning: false, interactive: false });
    store.grab();
    expect(store.held).toBe(false);
    expect(fake.count('audio_pause')).toBe(0);
  });

  it('the first cover shows its record at once, the second lifts the arm and drops a new one', async () => {
    const { store } = await opened();
    const first = store.recordKey;
    fake.fire('tube:command', { kind: 'cover', path: '/a.flac', title: 'a' });
    expect(store.phase).toBe('normal');
    expect(store.recordKey).toBe(first + 1);
    await after(125);
    await fake.answer('audio_state', track(0, 200, true));
    expect(store.view.armAngle).toBe(43);

    fake.fire('tube:command', { kind: 'cover', path: '/b.flac', title: 'b' });
    expect(store.view).toMatchObject({ status: 'changing', armAngle: 0, tracking: false, spinning: false });
    await after(779);
    expect(store.recordKey).toBe(first + 1);
    expect(store.view.armAngle).toBe(0);
    await after(1);
    expect(store.phase).toBe('dropping');
    expect(store.recordKey).toBe(first + 2);
    expect(store.view).toMatchObject({ status: 'changing', armAngle: 43, tracking: true });
    await after(759);
    expect(store.view.status).toBe('changing');
    await after(1);
    expect(store.phase).toBe('normal');
    expect(store.view.status).not.toBe('changing');
  });

  it('a track seen through polling counts as the first record', async () => {
    const { store } = await opened(track(3, 200, true));
    expect(store.seenTrack).toBe(true);
    fake.fire('tube:command', { kind: 'cover', path: '/b.flac', title: 'b' });
    expect(store.phase).toBe('returning');
  });

  it.each([
    ['local-end', (f: FakeShell) => f.fire('tube:command', { kind: 'local-end' })],
    ['ended', (f: FakeShell) => f.fire('tube:state', { position: 0, duration: 60, playing: false, ended: true })],
  ])('%s sends the arm back for 780 ms', async (_name, end) => {
    const { store } = await opened(track(199, 200, true));
    const key = store.recordKey;
    end(fake);
    expect(store.view).toMatchObject({ armAngle: 0, status: 'changing' });
    await after(779);
    expect(store.phase).toBe('returning');
    await after(1);
    expect(store.phase).toBe('normal');
    expect(store.recordKey).toBe(key);
  });

  it('a change in mid-phase starts over', async () => {
    const { store } = await opened(track(10, 200, true));
    fake.fire('tube:command', { kind: 'cover', path: '/b.flac', title: 'b' });
    await after(1000); // dropping by now
    const key = store.recordKey;
    fake.fire('tube:command', { kind: 'local-end' });
    expect(store.phase).toBe('returning');
    await after(700); // the old change would have ended at 1540 ms
    expect(store.phase).toBe('returning');
    fake.fire('tube:command', { kind: 'cover', path: '/c.flac', title: 'c' });
    await after(779);
    expect(store.phase).toBe('returning');
    expect(store.recordKey).toBe(key);
    await after(1);
    expect(store.recordKey).toBe(key + 1);
    await after(760);
    expect(store.phase).toBe('normal');
  });

  it('closing the page stops its timers and its polling', async () => {
    const { store, stop } = await opened(track(10, 200, true));
    fake.fire('tube:command', { kind: 'cover', path: '/b.flac', title: 'b' });
    stop();
    await after(3000);
    expect(store.phase).toBe('returning');
    expect(fake.count('audio_state')).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
    fake.fire('tube:command', { kind: 'local-end' }); // no longer heard
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('sources', () => {
  it('a YouTube load shows its player and locks the record; a cover brings the engine back', async () => {
    const { store } = await opened(track(30, 200, true));
    fake.fire('tube:command', { kind: 'load', video: 'abcdefghijk', title: 'v' });
    expect(store.view).toMatchObject({ sourceLabel: 'YOUTUBE', hasTrack: false, interactive: false });
    await after(1540);
    fake.fire('tube:state', { position: 30, duration: 60, playing: true });
    expect(store.view).toMatchObject({ armAngle: 49.5, spinning: true, interactive: false });
    store.grab();
    expect(fake.count('audio_pause')).toBe(0);
    fake.fire('tube:command', { kind: 'cover', path: '/a.flac', title: 'a' });
    expect(store.source).toBe('local');
  });

  it('a report that plays switches to YouTube; one that does not, does not', async () => {
    const { store } = await opened(track(30, 200, true));
    fake.fire('tube:state', { position: 1, duration: 60, playing: false });
    expect(store.source).toBe('local');
    fake.fire('tube:state', { position: 2, duration: 60, playing: true });
    expect(store.source).toBe('tube');
  });

  it.each([null, 7, 'play', [], { kind: 3 }, { kind: 'volume', value: 1 }, {}])(
    'a command %j changes nothing',
    async (payload) => {
      const { store } = await opened(track(30, 200, true));
      fake.fire('tube:command', payload);
      expect(store.phase).toBe('normal');
      expect(store.source).toBe('local');
      expect(vi.getTimerCount()).toBe(1); // only the poll
    },
  );

  it.each([null, 'x', { position: 'a', duration: null, playing: 1, ended: 'yes' }])(
    'a report %j shows nothing and starts nothing',
    async (payload) => {
      const { store } = await opened(track(30, 200, true));
      fake.fire('tube:state', payload);
      expect(store.tube).toEqual(REST);
      expect(store.source).toBe('local');
      expect(store.phase).toBe('normal');
    },
  );
});

describe('polling', () => {
  it('asks at once and every 125 ms, never with one still open, and logs failures', async () => {
    const store = new TurntableStore(fake.deps);
    store.start();
    expect(fake.count('audio_state')).toBe(1);
    await after(500);
    expect(fake.count('audio_state')).toBe(1); // the first has not answered
    await fake.answer('audio_state', track(1, 10, true));
    expect(store.local).toEqual(track(1, 10, true));
    await after(125);
    expect(fake.count('audio_state')).toBe(2);
    await fake.refuse('audio_state', 'wątek audio nie odpowiada');
    expect(fake.logs).toEqual(['error: nie mogę odczytać stanu gramofonu: wątek audio nie odpowiada']);
    await after(125);
    expect(fake.count('audio_state')).toBe(3);
  });

  it('outside the shell nothing is asked and the turntable rests', async () => {
    fake.inShell = false;
    const store = new TurntableStore(fake.deps);
    store.start();
    store.hide();
    await after(1000);
    expect(fake.calls).toEqual([]);
    expect(store.view).toMatchObject({ status: 'empty', armAngle: 0, spinning: false });
  });
});

describe('holding the record', () => {
  it('pauses, then plays once the pause is through, and never seeks', async () => {
    const { store } = await opened(track(20, 200, true));
    store.grab();
    expect(store.view).toMatchObject({ status: 'paused', spinning: false });
    await flush();
    expect(fake.last()).toBe('audio_pause');
    store.release();
    await flush();
    expect(fake.count('audio_play')).toBe(0); // waits for the pause
    await fake.answer('audio_pause');
    expect(fake.count('audio_play')).toBe(1);
    expect(store.local.playing).toBe(false);
    await fake.answer('audio_play');
    expect(fake.done.filter((c) => c !== 'audio_state')).toEqual(['audio_pause', 'audio_play']);
    expect(store.local.playing).toBe(true);
    expect(fake.count('audio_seek')).toBe(0);
  });

  it('drops replies while held and those asked across a grab or before the play went through', async () => {
    const { store } = await opened(track(20, 200, true));
    await after(125); // a poll in flight across the grab
    store.grab();
    await fake.answer('audio_state', track(20.1, 200, true));
    expect(store.local.playing).toBe(false);
    await after(125);
    await fake.answer('audio_state', track(20.1, 200, false));
    await fake.answer('audio_pause');
    store.release();
    await after(125); // asked before the play went through
    await fake.answer('audio_state', track(20.1, 200, false));
    expect(store.view.status).toBe('paused');
    await fake.answer('audio_play');
    expect(store.view.status).toBe('playing');
    await after(125);
    await fake.answer('audio_state', track(20.3, 200, true));
    expect(store.local).toEqual(track(20.3, 200, true));
  });

  it('a paused track stays paused after the release', async () => {
    const { store } = await opened(track(20, 200, false));
    store.grab();
    store.release();
    await flush();
    await fake.answer('audio_pause');
    await after(10);
    expect(fake.count('audio_play')).toBe(0);
    expect(store.view.status).toBe('paused');
  });

  it('a second grab while held does nothing', async () => {
    const { store } = await opened(track(20, 200, true));
    store.grab();
    store.grab();
    await flush();
    expect(fake.count('audio_pause')).toBe(1);
    expect(store.wasPlaying).toBe(true);
  });

  it('a failed command is logged and the chain goes on', async () => {
    const { store } = await opened(track(20, 200, true));
    store.grab();
    store.release();
    await flush();
    await fake.refuse('audio_pause', 'wątek audio nie odpowiada');
    expect(fake.logs).toContain('error: audio_pause nie powiodło się: wątek audio nie odpowiada');
    expect(fake.count('audio_play')).toBe(1);
    await fake.refuse('audio_play', 'brak utworu');
    expect(fake.logs).toContain('error: audio_play nie powiodło się: brak utworu');
    expect(store.local.playing).toBe(false);
    await after(125);
    await fake.answer('audio_state', track(20, 200, false));
    expect(store.view.status).toBe('paused');
  });
});

describe('hiding', () => {
  it('asks the shell to toggle the window and logs a failure', async () => {
    const { store } = await opened();
    store.hide();
    expect(fake.last()).toBe('turntable_toggle');
    await fake.refuse('turntable_toggle', 'brak okna');
    expect(fake.logs).toEqual(['error: nie mogę schować gramofonu: brak okna']);
  });
});
