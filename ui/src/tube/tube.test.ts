import { describe, expect, it } from 'vitest';
import { readPlaylistInPlayer, toggleScreen, TubeController, videoId, type TubeDeps } from './controller.svelte';

describe('videoId', () => {
  it.each([
    ['https://www.youtube.com/watch?list=PL1&v=dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
    ['https://www.youtube.com/watch?v=abc_DEF-12&t=3', 'abc_DEF-12'],
    ['https://youtu.be/dQw4w9WgXcQ?si=x', 'dQw4w9WgXcQ'],
    ['https://www.youtube.com/watch?v=abc12', null], // fewer than 6 characters
    ['https://www.youtube.com/watch?xv=dQw4w9WgXcQ', null], // not directly after ? or &
    ['/music/song.flac', null],
  ])('%s -> %s', (address, id) => expect(videoId(address)).toBe(id));
});

function harness(failing: string[] = []) {
  const sent: unknown[] = [];
  const logs: string[] = [];
  let handler: ((p: unknown) => void) | null = null;
  const deps: TubeDeps = {
    inShell: true,
    invoke: async <T>(cmd: string) => {
      if (failing.includes(cmd)) throw `polecenie ${cmd} nie jest dostępne w tej wersji programu`;
      return null as T;
    },
    emit: async (_name, payload) => {
      sent.push(payload);
    },
    listen: <T>(_n: string, h: (p: T) => void) => {
      handler = h as (p: unknown) => void;
      return () => (handler = null);
    },
    log: (level, text) => logs.push(`${level}: ${text}`),
  };
  const tube = new TubeController(deps);
  tube.start();
  return { tube, sent, logs, report: (p: unknown) => handler?.(p) };
}

describe('TubeController', () => {
  it('loads a video into the screen window with the volume', async () => {
    const h = harness();
    expect(await h.tube.load('https://youtu.be/dQw4w9WgXcQ', 'Song', 1.4)).toBe(true);
    expect(h.sent).toEqual([
      { kind: 'load', video: 'dQw4w9WgXcQ', title: 'Song' },
      { kind: 'volume', value: 1 },
    ]);
  });

  it.each([
    ['https://example.com/x', [], 'warn: nie rozumiem adresu filmu: https://example.com/x'],
    [
      'https://youtu.be/dQw4w9WgXcQ',
      ['tube_show'],
      'error: nie mogę otworzyć okna YouTube: polecenie tube_show nie jest dostępne w tej wersji programu',
    ],
  ])('load of %s fails and sends nothing', async (address, failing, logged) => {
    const h = harness(failing);
    expect(await h.tube.load(address, 'x', 1)).toBe(false);
    expect(h.sent).toEqual([]);
    expect(h.logs).toEqual([logged]);
  });

  it('follows the player: keeps the last duration, holds the position while scrubbing, ends once', async () => {
    const h = harness();
    let finished = 0;
    h.tube.onFinished = () => finished++;
    h.report({ position: 3, duration: 200, playing: true, ended: false, error: null });
    h.report({ position: 4, duration: 0, playing: true, ended: false, error: null });
    expect([h.tube.position, h.tube.duration, h.tube.stopped]).toEqual([4, 200, false]);
    h.tube.scrub(0.5);
    h.report({ position: 5, duration: 200, playing: false, ended: false, error: null });
    expect([h.tube.position, h.tube.playing]).toEqual([100, false]);
    h.tube.seek(0.5);
    expect(h.sent.at(-1)).toEqual({ kind: 'seek', seconds: 100 });
    h.report({ position: 101, duration: 200, playing: true, ended: false, error: null });
    expect(h.tube.position).toBe(101);
    h.report({ position: 200, duration: 200, playing: false, ended: true, error: null });
    expect([h.tube.position, h.tube.stopped, finished]).toEqual([0, true, 1]);
  });

  it('sends no seek before a duration is known', () => {
    const h = harness();
    h.tube.seek(0.5);
    expect(h.sent).toEqual([]);
  });

  it('logs a repeated player error once until a report comes without one', () => {
    const h = harness();
    for (const error of ['150', '150', null, '150']) h.report({ playing: false, error });
    expect(h.logs).toEqual(['warn: odtwarzacz YouTube: 150', 'warn: odtwarzacz YouTube: 150']);
  });
});

describe('toggleScreen', () => {
  // One trace of commands and broadcasts in the order they went out.
  function screen(visible: boolean | 'fails', failing: string[] = []) {
    const trace: string[] = [];
    const logs: string[] = [];
    const deps: TubeDeps = {
      inShell: true,
      invoke: async <T>(cmd: string) => {
        trace.push(cmd);
        if (failing.includes(cmd) || (cmd === 'tube_visible' && visible === 'fails')) throw `${cmd} zawiodło`;
        return (cmd === 'tube_visible' ? visible : null) as T;
      },
      emit: async (name, payload) => {
        trace.push(`${name} ${JSON.stringify(payload)}`);
      },
      listen: () => () => {},
      log: (level, text) => logs.push(`${level}: ${text}`),
    };
    return { run: () => toggleScreen(deps), trace, logs };
  }

  it.each([
    ['shown: stops the player before hiding', true, [], ['tube_visible', 'tube:command {"kind":"stop"}', 'tube_hide'], []],
    ['hidden: shows it', false, [], ['tube_visible', 'tube_show'], []],
    ['query fails: logs and changes nothing', 'fails', [], ['tube_visible'], ['error: nie mogę przełączyć ekranu: tube_visible zawiodło']],
    ['hide fails: logged', true, ['tube_hide'], ['tube_visible', 'tube:command {"kind":"stop"}', 'tube_hide'], ['error: nie mogę przełączyć ekranu: tube_hide zawiodło']],
    ['show fails: logged', false, ['tube_show'], ['tube_visible', 'tube_show'], ['error: nie mogę przełączyć ekranu: tube_show zawiodło']],
  ] as const)('%s', async (_name, visible, failing, trace, logs) => {
    const s = screen(visible, [...failing]);
    await s.run();
    expect(s.trace).toEqual(trace);
    expect(s.logs).toEqual(logs);
  });
});

describe('readPlaylistInPlayer', () => {
  function reader(failing: string[]) {
    const trace: string[] = [];
    const logs: string[] = [];
    const deps: TubeDeps = {
      inShell: true,
      invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
        trace.push(`${cmd} ${JSON.stringify(args ?? {})}`);
        if (failing.includes(cmd)) throw `${cmd} zawiodło`;
        return null as T;
      },
      emit: async (name, payload) => {
        trace.push(`${name} ${JSON.stringify(payload)}`);
      },
      listen: () => () => {},
      log: (level, text) => logs.push(`${level}: ${text}`),
    };
    return { run: () => readPlaylistInPlayer('PL1', 'Lista', deps), trace, logs };
  }

  it('marks the wait, shows the screen and asks its player for the list', async () => {
    const r = reader([]);
    await r.run();
    expect(r.trace).toEqual([
      'youtube_progress {"active":true,"stage":"waiting","done":0,"total":0}',
      'tube_show {}',
      'tube:command {"kind":"playlist","list":"PL1","title":"Lista"}',
    ]);
  });

  it('leaves the progress inactive when the screen cannot be shown', async () => {
    const r = reader(['tube_show']);
    await r.run();
    expect(r.trace.at(-1)).toBe('youtube_progress {"active":false,"stage":"","done":0,"total":0}');
    expect(r.logs).toEqual(['error: nie mogę odczytać playlisty w odtwarzaczu: tube_show zawiodło']);
  });
});
