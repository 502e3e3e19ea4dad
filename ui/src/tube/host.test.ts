import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UI_TEXT } from '../i18n/text';
import { PlayerHostState, problemOf, type HostDeps, type Target } from './host.svelte';

const ORIGIN = 'http://127.0.0.1:4711';

function harness(
  opts: { titles?: Record<string, string | 'fail' | 'hang' | 'slow'>; failing?: string[]; slow?: Promise<void> } = {},
) {
  const calls: Array<[string, unknown]> = [];
  const emitted: unknown[] = [];
  const logs: string[] = [];
  const fetched: string[] = [];
  const deps: HostDeps = {
    inShell: true,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (opts.failing?.includes(cmd)) throw `${cmd} zawiodło`;
      return (cmd === 'youtube_player_url' ? `${ORIGIN}/` : null) as T;
    },
    emit: async (_n, p) => {
      emitted.push(p);
    },
    listen: () => () => {},
    log: (level, text) => logs.push(`${level}: ${text}`),
    fetch: (url, init) => {
      fetched.push(url);
      const id = decodeURIComponent(url.split('url=')[1]).split('/').pop()!;
      const t = opts.titles?.[id] ?? `Tytuł ${id}`;
      if (t === 'fail') return Promise.reject(new Error('brak sieci'));
      if (t === 'hang')
        return new Promise((_, reject) => init?.signal?.addEventListener('abort', () => reject(new Error('abort'))));
      if (t === 'slow') return opts.slow!.then(() => ({ ok: true, json: async () => ({ title: `Tytuł ${id}` }) }));
      return Promise.resolve({ ok: true, json: async () => ({ title: t }) });
    },
    text: () => UI_TEXT.pl.screen,
    oembedHost: 'https://oembed.test',
    shortHost: 'youtu.be',
  };
  const host = new PlayerHostState(deps);
  const posted: unknown[] = [];
  const frame: Target = { postMessage: (m, origin) => posted.push([m, origin]) };
  host.setAddress(`${ORIGIN}/`);
  host.attach(frame);
  const fromPage = (data: unknown, source: unknown = frame, origin = ORIGIN) => host.message({ source, origin, data });
  return { host, calls, emitted, logs, fetched, posted, frame, fromPage };
}

describe('player host', () => {
  it('holds messages until the page is ready, then posts them in order to the bridge only', () => {
    const h = harness();
    h.host.command({ kind: 'load', video: 'dQw4w9WgXcQ', title: 'A' });
    h.host.command({ kind: 'volume', value: 1.4 });
    h.host.command({ kind: 'play' });
    expect(h.posted).toEqual([]);
    h.fromPage({ source: 'quelp-youtube', kind: 'ready' });
    h.host.command({ kind: 'seek', seconds: 12 });
    expect(h.posted).toEqual([
      [{ source: 'quelp', kind: 'load', value: 'dQw4w9WgXcQ' }, ORIGIN],
      [{ source: 'quelp', kind: 'volume', value: 1 }, ORIGIN],
      [{ source: 'quelp', kind: 'play', value: undefined }, ORIGIN],
      [{ source: 'quelp', kind: 'seek', value: 12 }, ORIGIN],
    ]);
  });

  it.each([
    ['another window', { source: 'quelp-youtube', kind: 'ready' }, 'other', ORIGIN],
    ['another origin', { source: 'quelp-youtube', kind: 'ready' }, 'frame', 'https://evil.example'],
    ['another source field', { source: 'quelp', kind: 'ready' }, 'frame', ORIGIN],
    ['no data', null, 'frame', ORIGIN],
    ['a text', 'ready', 'frame', ORIGIN],
  ])('ignores a message from %s', (_name, data, source, origin) => {
    const h = harness();
    h.fromPage(data, source === 'frame' ? h.frame : {}, origin);
    h.host.command({ kind: 'play' });
    expect(h.host.ready).toBe(false);
    expect(h.posted).toEqual([]);
  });

  it.each([
    [2, 'Niepoprawny identyfikator filmu.'],
    [5, 'Tego filmu nie da się odtworzyć w osadzonym odtwarzaczu.'],
    [100, 'Film został usunięty albo jest prywatny.'],
    [150, 'Właściciel filmu nie zezwala na odtwarzanie poza YouTube — gra w oknie YouTube.'],
    [101, 'Właściciel filmu nie zezwala na odtwarzanie poza YouTube — gra w oknie YouTube.'],
    [7, 'Odtwarzacz YouTube zgłosił błąd (7).'],
    ['x', 'Odtwarzacz YouTube zgłosił błąd (0).'],
    [undefined, 'Odtwarzacz YouTube zgłosił błąd (0).'],
  ])('error %s reads "%s"', (code, text) => {
    expect(problemOf(code)!(UI_TEXT.pl.screen)).toBe(text);
  });

  it('hands a blocked video to the video-site window once per load and then stops reporting', () => {
    const h = harness();
    h.fromPage({ source: 'quelp-youtube', kind: 'ready' });
    h.host.command({ kind: 'load', video: 'blockedVid1', title: 'B' });
    h.fromPage({ source: 'quelp-youtube', kind: 'error', code: 150 });
    h.fromPage({ source: 'quelp-youtube', kind: 'error', code: 150 });
    expect(h.calls.filter(([c]) => c === 'youtube_watch')).toEqual([['youtube_watch', { video: 'blockedVid1' }]]);
    h.fromPage({ source: 'quelp-youtube', kind: 'state', position: 1, duration: 2, playing: false, ended: false });
    expect(h.emitted).toEqual([]);
    // The next load plays here again and reports.
    h.host.command({ kind: 'load', video: 'fineVideo01', title: 'C' });
    h.fromPage({ source: 'quelp-youtube', kind: 'state', position: 1, duration: 2, playing: true, ended: false });
    expect(h.emitted).toEqual([{ position: 1, duration: 2, playing: true, ended: false, error: null }]);
  });

  it('reports the problem text with the state and forgets it on the next load', () => {
    const h = harness();
    h.host.command({ kind: 'load', video: 'goneVideo01', title: 'G' });
    h.fromPage({ source: 'quelp-youtube', kind: 'error', code: 100 });
    h.fromPage({ source: 'quelp-youtube', kind: 'state', position: 'x', playing: 'yes' });
    expect(h.emitted.at(-1)).toEqual({
      position: 0,
      duration: 0,
      playing: false,
      ended: false,
      error: 'Film został usunięty albo jest prywatny.',
    });
    h.host.command({ kind: 'load', video: 'nextVideo01', title: 'N' });
    expect(h.host.problemText).toBe('');
  });

  it('keeps the no-player text until a player is ready, and a load after the failure loads the page again', () => {
    const h = harness();
    const noApi = 'Nie mogę pobrać odtwarzacza YouTube — sprawdź połączenie.';
    h.fromPage({ source: 'quelp-youtube', kind: 'api-error' });
    expect(h.host.problemText).toBe(noApi);
    expect(h.host.generation).toBe(0);
    // The next load keeps the text, makes the frame anew and holds its messages.
    h.host.command({ kind: 'load', video: 'firstVideo1', title: 'A' });
    expect(h.host.problemText).toBe(noApi);
    expect(h.host.generation).toBe(1);
    // A further load before the new page answered asks for no second frame.
    h.host.command({ kind: 'cover', path: '/m/a.flac', title: 'lokalny' });
    h.host.command({ kind: 'load', video: 'secondVid02', title: 'B' });
    expect(h.host.generation).toBe(1);
    expect(h.host.problemText).toBe(noApi);
    // The old page is gone: only the new frame's messages count.
    h.fromPage({ source: 'quelp-youtube', kind: 'ready' });
    expect(h.host.ready).toBe(false);
    const posted: unknown[] = [];
    const fresh: Target = { postMessage: (m) => posted.push((m as { kind: string; value?: unknown }).value ?? (m as { kind: string }).kind) };
    h.host.attach(fresh);
    // It failed again: the text stays, and only the next load tries once more.
    h.fromPage({ source: 'quelp-youtube', kind: 'api-error' }, fresh);
    h.fromPage({ source: 'quelp-youtube', kind: 'state', position: 0, duration: 0, playing: false, ended: false }, fresh);
    expect(h.emitted.at(-1)).toEqual({ position: 0, duration: 0, playing: false, ended: false, error: noApi });
    expect(h.host.generation).toBe(1);
    h.host.command({ kind: 'load', video: 'thirdVideo3', title: 'C' });
    expect(h.host.generation).toBe(2);
    h.host.attach(fresh);
    h.fromPage({ source: 'quelp-youtube', kind: 'ready' }, fresh);
    expect(h.host.problemText).toBe('');
    // What the failed pages were asked to play is gone: only the last load plays.
    expect(posted).toEqual(['thirdVideo3']);
    expect(h.posted).toEqual([]);
  });

  // Steps over the host as the screen page runs it: a new page in every frame the host
  // makes; that page answers a list read with the list's ids.
  type Step = 'fail' | 'ready' | ['list', string] | ['load', string];
  it.each<[string, Step[], string[], string[]]>([
    ['a list read the user saw fail is not replayed', [['list', 'PLold'], 'fail', ['load', 'vidNEW00001'], 'ready'],
      ['load vidNEW00001', 'volume 0.5', 'play'], []],
    ['of the loads held before a failure only the last counts',
      [['load', 'vidOLD00001'], ['load', 'vidOLD00002'], 'fail', ['load', 'vidNEW00001'], 'ready'],
      ['load vidNEW00001', 'volume 0.5', 'play'], []],
    ['a read and a load on a page that failed again are dropped too',
      ['fail', ['list', 'PLold'], ['load', 'vidOLD00001'], 'fail', ['load', 'vidNEW00001'], 'ready'],
      ['load vidNEW00001', 'volume 0.5', 'play'], []],
    ['a read asked after the failure runs on the new page', ['fail', ['list', 'PLnew'], 'ready'],
      ['playlist PLnew'], ['PLnew']],
    ['a read held before a load is dropped by the load', [['list', 'PLone'], ['load', 'vidNEW00001'], 'ready'],
      ['load vidNEW00001', 'volume 0.5', 'play'], []],
    ['without a failure everything held is replayed in order', [['load', 'vidNEW00001'], ['list', 'PLone'], 'ready'],
      ['load vidNEW00001', 'volume 0.5', 'play', 'playlist PLone'], ['PLone']],
  ])('held messages: %s', async (_name, steps, posted, adopted) => {
    const h = harness();
    const sent: string[] = [];
    let page: Target | null = null;
    let generation = -1;
    // What the frame's load event does for every new frame.
    const frame = () => {
      if (h.host.generation === generation) return page!;
      generation = h.host.generation;
      const p: Target = {
        postMessage: (m) => {
          const { kind, value } = m as { kind: string; value?: unknown };
          sent.push(value === undefined ? kind : `${kind} ${value}`);
          if (kind === 'playlist')
            queueMicrotask(() =>
              h.fromPage({ source: 'quelp-youtube', kind: 'playlist', list: value, ids: ['vid00000001'] }, p),
            );
        },
      };
      h.host.attach(p);
      return (page = p);
    };
    frame();
    for (const step of steps) {
      if (step === 'fail' || step === 'ready') h.fromPage({ source: 'quelp-youtube', kind: step === 'fail' ? 'api-error' : 'ready' }, frame());
      else if (step[0] === 'list') h.host.command({ kind: 'playlist', list: step[1], title: 'Lista' });
      else {
        // As the main window's controller sends a load.
        h.host.command({ kind: 'load', video: step[1], title: 'Film' });
        h.host.command({ kind: 'volume', value: 0.5 });
        h.host.command({ kind: 'play' });
      }
      frame();
    }
    await vi.waitFor(() => expect(sent).toEqual(posted));
    await new Promise((r) => setTimeout(r, 0));
    const adopts = h.calls.filter(([c]) => c === 'youtube_adopt').map(([, a]) => (a as { list: string }).list);
    expect(adopts).toEqual(adopted);
  });

  it.each([null, 'load', [], {}, { kind: 'load' }, { kind: 'load', video: 5 }, { kind: 'seek', seconds: 'x' }, { kind: 'zap' }])(
    'takes the command %j without harm',
    (payload) => {
      const h = harness();
      h.fromPage({ source: 'quelp-youtube', kind: 'ready' });
      h.host.command(payload);
      const kinds = h.posted.map((p) => ((p as [{ kind: string }])[0]).kind);
      expect(kinds.every((k) => k === 'seek')).toBe(true);
    },
  );
});

describe('adopting a playlist read by the player', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const progress = (calls: Array<[string, unknown]>) =>
    calls.filter(([c]) => c === 'youtube_progress').map(([, a]) => (a as { done: number }).done);

  it('fetches titles in batches of six and hands the list over in order', async () => {
    const h = harness({ titles: { vid00000002: 'fail', vid00000004: '<b>markup</b>' } });
    const ids = Array.from({ length: 13 }, (_, i) => `vid${String(i).padStart(8, '0')}`);
    await h.host.adopt('PL13', [...ids, 'bad id!', 42]);
    expect(progress(h.calls)).toEqual([0, 6, 12, 13]);
    expect(h.fetched).toHaveLength(13);
    expect(h.fetched[0]).toBe('https://oembed.test/oembed?format=json&url=https%3A%2F%2Fyoutu.be%2Fvid00000000');
    const adopt = h.calls.find(([c]) => c === 'youtube_adopt')![1] as { list: string; tracks: { id: string; title: string }[] };
    expect(adopt.list).toBe('PL13');
    expect(adopt.tracks.map((t) => t.id)).toEqual(ids);
    expect(adopt.tracks[2].title).toBe('');
    expect(adopt.tracks[4].title).toBe('<b>markup</b>');
  });

  it('gives a hanging title up after its time-out', async () => {
    const h = harness({ titles: { vid00000001: 'hang' } });
    const done = h.host.adopt('PL2', ['vid00000000', 'vid00000001']);
    await vi.advanceTimersByTimeAsync(10_000);
    await done;
    const adopt = h.calls.find(([c]) => c === 'youtube_adopt')![1] as { tracks: { title: string }[] };
    expect(adopt.tracks.map((t) => t.title)).toEqual(['Tytuł vid00000000', '']);
  });

  it('shows noList for an empty list and finishes the progress', async () => {
    const h = harness();
    await h.host.adopt('PLempty', []);
    expect(h.host.problemText).toBe('Nie mogę odczytać tej playlisty — sprawdź, czy jest publiczna.');
    expect(h.calls).toEqual([['youtube_progress', { active: false, stage: '', done: 0, total: 0 }]]);
  });

  it('finishes the progress and logs when the hand-over fails', async () => {
    const h = harness({ failing: ['youtube_adopt'] });
    await h.host.adopt('PL1', ['vid00000000']);
    expect(h.calls.at(-1)).toEqual(['youtube_progress', { active: false, stage: '', done: 0, total: 0 }]);
    expect(h.logs).toEqual(['error: nie mogę przekazać playlisty: youtube_adopt zawiodło']);
  });
});

describe('list reads one after another', () => {
  // A ready player page that sends a list's ids when the steps say so; the long
  // list's titles come only at the step "titles".
  const LONG = Array.from({ length: 13 }, (_, i) => `vidLONG${String(i).padStart(4, '0')}`);
  const LISTS: Record<string, string[]> = { PLlong: LONG, PLshort: ['vidSHORT001', 'vidSHORT002'] };
  // Lets the host go as far as it can without the slow titles: all it awaits here
  // are promises, none a timer or input.
  const settle = () => new Promise((r) => setTimeout(r, 0));

  type Step = ['read' | 'ids', string] | 'error' | 'load' | 'titles';
  it.each<[string, Step[], string[], string]>([
    ['a later read replaces one still fetching its titles',
      [['read', 'PLlong'], ['ids', 'PLlong'], ['read', 'PLshort'], ['ids', 'PLshort'], 'titles'], ['PLshort'], 'on 2'],
    ['the ids of a read that the page sends after a later read was asked are not taken',
      [['read', 'PLlong'], ['read', 'PLshort'], ['ids', 'PLlong'], ['ids', 'PLshort'], 'titles'], ['PLshort'], 'on 2'],
    ['a player error during the titles hands nothing over and the progress stays off',
      [['read', 'PLlong'], ['ids', 'PLlong'], 'error', 'titles'], [], 'off'],
    ['a load during the titles hands nothing over and ends the progress',
      [['read', 'PLlong'], ['ids', 'PLlong'], 'load', 'titles'], [], 'off'],
    ['a load before the ids come ends the read', [['read', 'PLshort'], 'load', ['ids', 'PLshort']], [], 'off'],
    ['a read alone hands its list over', [['read', 'PLlong'], ['ids', 'PLlong'], 'titles'], ['PLlong'], 'on 13'],
    ['a read after a failed read still runs and hands over',
      [['read', 'PLlong'], ['ids', 'PLlong'], 'error', ['read', 'PLshort'], ['ids', 'PLshort'], 'titles'],
      ['PLshort'], 'on 2'],
    ['an error after the hand-over leaves it', [['read', 'PLshort'], ['ids', 'PLshort'], 'error'], ['PLshort'], 'off'],
  ])('%s', async (_name, steps, adopted, lastProgress) => {
    let release = () => {};
    const slow = new Promise<void>((r) => (release = r));
    const h = harness({ titles: Object.fromEntries(LONG.map((id) => [id, 'slow'])), slow });
    h.fromPage({ source: 'quelp-youtube', kind: 'ready' });
    for (const step of steps) {
      if (step === 'titles') release();
      else if (step === 'error') h.fromPage({ source: 'quelp-youtube', kind: 'error', code: 5 });
      else if (step === 'load') h.host.command({ kind: 'load', video: 'vidLOADED01', title: 'Film' });
      else if (step[0] === 'read') h.host.command({ kind: 'playlist', list: step[1], title: 'Lista' });
      else h.fromPage({ source: 'quelp-youtube', kind: 'playlist', list: step[1], ids: LISTS[step[1]] });
      await settle();
    }
    const adopts = h.calls.filter(([c]) => c === 'youtube_adopt').map(([, a]) => (a as { list: string }).list);
    expect(adopts).toEqual(adopted);
    const last = h.calls.filter(([c]) => c === 'youtube_progress').at(-1)![1] as { active: boolean; total: number };
    expect(last.active ? `on ${last.total}` : 'off').toBe(lastProgress);
  });
});

describe('the video on the stage', () => {
  const A = 'vidAAAAAAA1';
  const entry = (video: string) => ({ path: `https://www.youtube.com/watch?v=${video}`, title: video, duration: 0, source: 'youtube' });
  const local = { path: '/m/a.flac', title: 'a', duration: 60, source: 'local' };
  type Step = 'ready' | 'api-error' | 'load' | 'play' | 'stop' | 'hide' | 'cover' | ['queue', object[], number | null];
  it.each<[string, Step[], string, number]>([
    ['a loaded video shows', ['ready', 'load'], A, 0],
    ['a load held for the page shows once the player is ready', ['load', 'ready'], A, 0],
    ['a stop takes it off', ['ready', 'load', 'stop'], '', 1],
    ['the window hidden takes it off', ['ready', 'load', 'hide'], '', 1],
    ['play after a stop shows it again', ['ready', 'load', 'stop', 'play'], A, 1],
    ['a local track takes it off', ['ready', 'load', 'cover'], '', 1],
    ['the queue cleared stops it and takes it off', ['ready', 'load', ['queue', [], null]], '', 1],
    ['its entry removed', ['ready', 'load', ['queue', [entry('vidBBBBBBB2')], null]], '', 1],
    ['the queue replaced by a local list', ['ready', 'load', ['queue', [local], null]], '', 1],
    ['its entry still current among other changes', ['ready', 'load', ['queue', [local, entry(A)], 1]], A, 0],
    ['the queue changed after a stop asks no second stop', ['ready', 'load', 'stop', ['queue', [], null]], '', 1],
    ['no player: offline nothing shows', ['api-error', 'load'], '', 0],
    ['the player failing after the load', ['load', 'api-error'], '', 0],
  ])('%s', (_name, steps, shown, stops) => {
    const h = harness();
    for (const step of steps) {
      if (step === 'ready' || step === 'api-error') h.fromPage({ source: 'quelp-youtube', kind: step });
      else if (step === 'load') h.host.command({ kind: 'load', video: A, title: 'A' });
      else if (step === 'hide') h.host.stop();
      else if (step === 'cover') h.host.command({ kind: 'cover', path: '/m/a.flac', title: 'a' });
      else if (step === 'play' || step === 'stop') h.host.command({ kind: step });
      else h.host.queueChanged({ entries: step[1] as never, current: step[2] });
    }
    expect(h.host.video).toBe(shown);
    const kinds = [...h.posted.map((p) => (p as [{ kind: string }])[0].kind), ...h.host.queued.map(([kind]) => kind)];
    expect(kinds.filter((k) => k === 'stop')).toHaveLength(stops);
  });
});
