import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { View } from '../../queue/store.svelte';
import { FakeBackend, makePlayer, snapshot, trackInfo } from './testing';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const entry = (i: number, duration = 2, source: 'local' | 'youtube' = 'local') => ({
  path: source === 'youtube' ? `https://www.youtube.com/watch?v=video00000${i}` : `/m/${i}.flac`,
  title: `Utwór ${i}`,
  duration,
  source,
});

const restored = { countdown: false, shuffle: false, repeat: false, visual: 0, peaks: true, echo: true, falloff: 1, grip: 100, round: false, lang: 'pl' };

/** A back end with an engine and a two-entry queue that steps and announces like the real one. */
function backend(durations = [2, 2]) {
  const b = new FakeBackend();
  const view: View = { entries: durations.map((d, i) => entry(i, d)), current: null };
  let state = snapshot();
  const announce = (target: number | null) => {
    if (target !== null) view.current = target;
    b.fire('playlist:current', { current: view.current, path: null });
    if (target !== null) b.fire('playlist:play', view.entries[target]);
    return { ...view };
  };
  Object.assign(b.handlers, {
    settings_snapshot: () => restored,
    playlist_visible: () => false,
    eq_visible: () => false,
    audio_state: () => state,
    // As the engine: each load clears the state's error, and one that fails on the
    // output device (the file opened) leaves its reason there.
    audio_load: (a: Record<string, unknown> | undefined) => {
      state = { ...state, error: null };
      const i = view.entries.findIndex((e) => e.path === a?.path);
      if (i < 0 || view.entries[i].title === 'garbage') throw 'plik nie jest dźwiękiem';
      if (view.entries[i].title === 'no device') {
        state = { ...state, error: 'brak domyślnego urządzenia wyjściowego' };
        throw state.error;
      }
      return trackInfo(view.entries[i].duration);
    },
    audio_play: () => void (state = { ...state, playing: true, finished: false }),
    audio_stop: () => void (state = { ...state, playing: false, position: 0 }),
    audio_set_volume: () => null,
    audio_set_balance: () => null,
    audio_spectrum: () => new Array(24).fill(0),
    visualisation_active_set: (a: Record<string, unknown> | undefined) => a?.value,
    playlist_view: () => ({ ...view }),
    playlist_select: (a: Record<string, unknown> | undefined) => announce(a!.index as number),
    playlist_next: () => {
      const next = (view.current ?? -1) + 1;
      return announce(next < view.entries.length ? next : null);
    },
  });
  return {
    b,
    view,
    finish: () => (state = { ...state, playing: false, finished: true, position: 2 }),
    fail: (error: string) => (state = { ...state, playing: false, error }),
  };
}

describe('MainPlayer', () => {
  it('plays the announced entry, steps on at its end and stops after the last one', async () => {
    const { b, finish } = backend();
    const p = makePlayer(b);
    await p.start();
    p.play(); // nothing loaded yet: starts the first entry
    await vi.advanceTimersByTimeAsync(50);
    expect(p.queue.current).toBe(0);
    expect(p.playing).toBe(true);
    expect(b.emitted).toEqual([['tube:command', { kind: 'cover', path: '/m/0.flac', title: 'Utwór 0' }]]);

    finish();
    await vi.advanceTimersByTimeAsync(400);
    expect(p.queue.current).toBe(1);
    expect(b.emitted.slice(1, 3)).toEqual([
      ['tube:command', { kind: 'local-end' }],
      ['tube:command', { kind: 'cover', path: '/m/1.flac', title: 'Utwór 1' }],
    ]);

    finish();
    await vi.advanceTimersByTimeAsync(1000);
    expect([p.playing, p.stopped, p.position]).toEqual([false, true, 0]);
    expect(b.count('audio_load')).toBe(2);
    expect(b.count('playlist_next')).toBe(2);
    expect(b.count('audio_stop')).toBe(2);
  });

  it.each([
    ['a file it cannot load', 'garbage', 'PLIK NIEOBSŁUGIWANY'],
    ['an output device that cannot be opened', 'no device', 'WYJŚCIE AUDIO ZAWODZI'],
  ])('shows why a load failed, for %s, and stays stopped', async (_, title, notice) => {
    const { b, view } = backend();
    view.entries[1].title = title;
    const p = makePlayer(b);
    await p.start();
    await p.playEntry(view.entries[1]);
    expect(p.noticeText()).toBe(notice);
    expect([p.playing, p.stopped, p.engine.loaded]).toEqual([false, true, false]);
    expect(b.count('audio_play')).toBe(0);
    await vi.advanceTimersByTimeAsync(3400);
    expect(p.noticeText()).toBe(notice);
    await vi.advanceTimersByTimeAsync(200);
    expect(p.noticeText()).toBe('');
    // Shown once: the state's error of a load that failed is not a track closed later.
    await vi.advanceTimersByTimeAsync(1000);
    expect(p.noticeText()).toBe('');
  });

  it('takes a bad file after a failed output for the file again', async () => {
    const { b, view } = backend([2, 2, 2]);
    view.entries[0].title = 'no device';
    view.entries[1].title = 'garbage';
    const p = makePlayer(b);
    await p.start();
    await p.playEntry(view.entries[0]);
    expect(p.noticeText()).toBe('WYJŚCIE AUDIO ZAWODZI');
    await p.playEntry(view.entries[1]);
    expect(p.noticeText()).toBe('PLIK NIEOBSŁUGIWANY');
    await p.playEntry(view.entries[2]);
    expect([p.engine.loaded, p.engine.loadFailure]).toEqual([true, null]);
  });

  it('stops with the output notice when the engine closed the track for a failing device, and stays there', async () => {
    const { b, fail } = backend();
    const p = makePlayer(b);
    await p.start();
    p.play();
    await vi.advanceTimersByTimeAsync(500);
    expect(p.playing).toBe(true);
    fail('urządzenie wyjściowe wciąż zawodzi: Input/output error');
    await vi.advanceTimersByTimeAsync(200);
    expect(p.noticeText()).toBe('WYJŚCIE AUDIO ZAWODZI');
    expect([p.playing, p.stopped, p.engine.loaded]).toEqual([false, true, false]);
    expect(b.logs).toContain('error: odtwarzanie przerwane: urządzenie wyjściowe wciąż zawodzi: Input/output error');
    // Not an end: the queue stays where it was, and the notice is shown once.
    await vi.advanceTimersByTimeAsync(4000);
    expect(p.queue.current).toBe(0);
    expect(b.count('playlist_next')).toBe(0);
    expect(p.noticeText()).toBe('');
  });

  it('loads but does not play an entry without length', async () => {
    const { b, view } = backend([0, 2]);
    const p = makePlayer(b);
    await p.start();
    await p.playEntry(view.entries[0]);
    expect(p.engine.loaded).toBe(true);
    expect(b.count('audio_play')).toBe(0);
  });

  it('loads the restored current entry at start without playing it', async () => {
    const { b, view } = backend();
    view.current = 1;
    const p = makePlayer(b);
    await p.start();
    expect(b.calls.find(([c]) => c === 'audio_load')).toEqual(['audio_load', { path: '/m/1.flac' }]);
    expect(b.count('audio_play')).toBe(0);
    expect(b.emitted).toEqual([['tube:command', { kind: 'cover', path: '/m/1.flac', title: 'Utwór 1' }]]);
  });

  it('stays usable when no back-end command is available', async () => {
    const b = new FakeBackend();
    const p = makePlayer(b);
    await p.start();
    p.play();
    p.next();
    p.setVolume(0.5);
    p.toggleShuffle();
    await p.toggleEqualizer();
    await vi.advanceTimersByTimeAsync(1300);
    expect(b.logs).toEqual([
      'error: nie mogę odczytać ustawień: polecenie settings_snapshot nie jest dostępne w tej wersji programu',
      'error: nie mogę odczytać ustawień: polecenie playlist_visible nie jest dostępne w tej wersji programu',
      'error: nie mogę odczytać ustawień: polecenie eq_visible nie jest dostępne w tej wersji programu',
      'error: audio_state nie powiodło się: polecenie audio_state nie jest dostępne w tej wersji programu',
      'error: playlist_view nie powiodło się: polecenie playlist_view nie jest dostępne w tej wersji programu',
      'error: playlist_next nie powiodło się: polecenie playlist_next nie jest dostępne w tej wersji programu',
      'error: audio_set_volume nie powiodło się: polecenie audio_set_volume nie jest dostępne w tej wersji programu',
      'error: nie mogę zapisać trybów odtwarzania: polecenie set_playback_modes nie jest dostępne w tej wersji programu',
      'error: nie mogę przełączyć korektora: polecenie eq_toggle nie jest dostępne w tej wersji programu',
    ]);
    expect(p.noticeText()).toBe('');
    expect(p.shuffle).toBe(true);
    expect(b.count('audio_state')).toBe(1); // nothing polls without a loaded track
  });

  // Each request of the start's settings block stands on its own.
  it.each([
    ['settings_snapshot', { shuffle: false, playlist: true, eq: true }],
    ['playlist_visible', { shuffle: true, playlist: false, eq: true }],
    ['eq_visible', { shuffle: true, playlist: true, eq: false }],
  ])('reads the rest of its settings when %s is not available', async (missing, shown) => {
    const { b } = backend();
    b.handlers.settings_snapshot = () => ({ ...restored, shuffle: true });
    b.handlers.playlist_visible = () => true;
    b.handlers.eq_visible = () => true;
    delete b.handlers[missing];
    const p = makePlayer(b);
    await p.start();
    expect({ shuffle: p.shuffle, playlist: p.playlistVisible, eq: p.eqVisible }).toEqual(shown);
    expect(b.count(missing)).toBe(1); // a missing command is not asked again
    expect(b.logs.filter((l) => l.startsWith('error'))).toEqual([
      `error: nie mogę odczytać ustawień: polecenie ${missing} nie jest dostępne w tej wersji programu`,
    ]);
  });

  it('waits for the restored settings and applies them', async () => {
    const { b } = backend();
    let tries = 0;
    b.handlers.settings_snapshot = () =>
      ++tries < 3 ? null : { countdown: true, shuffle: true, repeat: true, visual: 2, peaks: false, echo: true, falloff: 2, grip: 170, round: true, lang: 'en' };
    const p = makePlayer(b);
    const started = p.start();
    await vi.advanceTimersByTimeAsync(100);
    await started;
    expect([p.countdown, p.shuffle, p.repeat, p.mode, p.peaks, p.falloff, p.grip, p.round]).toEqual([
      true, true, true, 'waterfall', false, 2, 150, true,
    ]);
    b.fire('settings:grip', 0);
    expect(p.grip).toBe(100);
  });

  it('shows the volume and balance notices in the current language', async () => {
    const { b } = backend();
    const p = makePlayer(b);
    await p.start();
    p.setBalance(0.625);
    expect(p.noticeText()).toBe('BALANS: 25% W PRAWO');
    b.lang = 'en';
    expect(p.noticeText()).toBe('BALANCE: 25% RIGHT');
    p.setVolume(0.5);
    expect(p.noticeText()).toBe('VOLUME: 50%');
    expect(b.calls.filter(([c]) => c === 'audio_set_volume').at(-1)).toEqual(['audio_set_volume', { value: 0.5 }]);
    expect(b.emitted.at(-1)).toEqual(['tube:command', { kind: 'volume', value: 0.5 }]);
  });

  it('turns analysis polling on while playing and tells the back end', async () => {
    const { b, view } = backend();
    const p = makePlayer(b);
    await p.start();
    await p.playEntry(view.entries[0]);
    p.syncVisualisation(p.visualisationActive);
    await vi.advanceTimersByTimeAsync(100);
    expect(b.count('audio_spectrum')).toBeGreaterThan(2);
    p.pause();
    p.syncVisualisation(p.visualisationActive);
    const polls = b.count('audio_spectrum');
    await vi.advanceTimersByTimeAsync(200);
    expect(b.count('audio_spectrum')).toBe(polls);
    expect(b.calls.filter(([c]) => c === 'visualisation_active_set').map(([, a]) => a)).toEqual([
      { value: true },
      { value: false },
    ]);
  });
});

describe('MainPlayer: Next just as a track ends', () => {
  // The back end holds its answer to `held` until the test lets it go; the
  // engine reports the old track finished meanwhile.
  it.each([
    ['before the next entry is announced', 'playlist_next', 'local'],
    ['while the next entry loads', 'audio_load', 'local'],
    ['while the next entry, a video, opens', 'tube_show', 'youtube'],
  ] as const)('a finish reported %s moves the queue once', async (_when, held, nextSource) => {
    const { b, view, finish } = backend([2, 2, 2]);
    view.entries[1] = entry(1, 2, nextSource);
    const p = makePlayer(b);
    await p.start();
    p.play();
    await vi.advanceTimersByTimeAsync(400);
    expect([p.queue.current, p.playing]).toEqual([0, true]);

    const answer = b.handlers[held] ?? (() => null);
    let release = () => {};
    const gate = new Promise<void>((r) => (release = r));
    b.handlers[held] = async (a) => {
      await gate;
      return answer(a);
    };
    p.next();
    finish();
    await vi.advanceTimersByTimeAsync(500);
    release();
    await vi.advanceTimersByTimeAsync(500);
    expect(b.count('playlist_next')).toBe(1);
    expect(p.queue.current).toBe(1);
  });

  it('a track that ends after Next found nothing further stops, and its next end moves on again', async () => {
    const { b, view, finish } = backend([2, 2]);
    view.current = 1;
    const p = makePlayer(b);
    await p.start();
    p.play();
    await vi.advanceTimersByTimeAsync(400);
    p.next(); // the last entry: nothing follows
    await vi.advanceTimersByTimeAsync(0);
    finish();
    await vi.advanceTimersByTimeAsync(400);
    expect([p.playing, p.stopped, b.count('playlist_next')]).toEqual([false, true, 1]);
    p.play(); // the same track again, to its end
    await vi.advanceTimersByTimeAsync(400);
    finish();
    await vi.advanceTimersByTimeAsync(400);
    expect(b.count('playlist_next')).toBe(2);
  });
});

describe('MainPlayer keys', () => {
  const key = (code: string, mods: Partial<Record<'altKey' | 'ctrlKey' | 'metaKey', boolean>> = {}, k = '') => ({
    code,
    key: k,
    altKey: false,
    ctrlKey: false,
    metaKey: false,
    ...mods,
  });

  it.each([
    [key('KeyE', { altKey: true }), 'playlist_toggle', 0],
    [key('KeyG', { altKey: true }), 'eq_toggle', 0],
    [key('Escape', {}, 'Escape'), null, 1],
    [key('KeyQ', { ctrlKey: true }, 'й'), null, 1], // the physical key counts, not the layout's letter
    [key('KeyQ', { metaKey: true }), null, 1],
    [key('KeyE'), null, 0],
  ])('%o', async (e, command, closes) => {
    const b = new FakeBackend();
    b.handlers.playlist_toggle = () => true;
    b.handlers.eq_toggle = () => true;
    const p = makePlayer(b);
    p.key(e);
    await vi.advanceTimersByTimeAsync(0);
    expect(b.sent()).toEqual(command ? [command] : []);
    expect(b.closed).toBe(closes);
  });

  it('leaves the keys to the cut dialog while it is open', async () => {
    const { b, view } = backend([125.75, 2]);
    const p = makePlayer(b);
    await p.start();
    await p.playEntry(view.entries[0]);
    p.openCut();
    expect(p.cut?.endText).toBe('02:05');
    expect(p.key({ code: 'Escape', key: 'Escape', altKey: false, ctrlKey: false, metaKey: false })).toBe(false);
    expect(b.closed).toBe(0);
  });
});

describe('MainPlayer cut dialog', () => {
  it('cuts the exact range, shows SAVED and closes; a failure keeps the dialog with its message', async () => {
    const { b, view } = backend([125.75, 2]);
    let fail = true;
    b.handlers.playlist_cut = () => {
      if (fail) throw 'nie można zapisać pliku';
      return { entries: [], current: null };
    };
    const p = makePlayer(b);
    await p.start();
    await p.playEntry(view.entries[0]);
    p.openCut();
    await p.confirmCut('00:00', '02:05');
    expect(p.cut?.error).toBe('NIE UDAŁO SIĘ WYCIĄĆ');
    expect(b.logs.at(-1)).toBe('warn: nie mogę wyciąć fragmentu: nie można zapisać pliku');
    fail = false;
    await p.confirmCut('00:00', '02:05');
    expect(b.calls.filter(([c]) => c === 'playlist_cut').at(-1)).toEqual(['playlist_cut', { start: 0, end: 125.75 }]);
    expect(p.cut).toBeNull();
    expect(p.noticeText()).toBe('ZAPISANO');
  });

  it.each([
    ['1:00', '0:30', 'Koniec musi wypadać po początku'],
    ['1:2:3:4', '0:30', 'Wpisz czas jako MM:SS albo GG:MM:SS'],
  ])('refuses %s–%s with a message and sends nothing', async (s, e, message) => {
    const { b, view } = backend([125.75, 2]);
    const p = makePlayer(b);
    await p.start();
    await p.playEntry(view.entries[0]);
    p.openCut();
    await p.confirmCut(s, e);
    expect(p.cut?.error).toBe(message);
    expect(b.count('playlist_cut')).toBe(0);
  });
});
