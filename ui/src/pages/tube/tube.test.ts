import { describe, expect, it } from 'vitest';
import { UI_TEXT } from '../../i18n';
import { VisualsStore } from '../../visuals/store.svelte';
import { NOTICE_MS, TubeStore, type TubeDeps } from './tube.svelte';

const flush = () => new Promise((r) => setTimeout(r, 0));

// A back end that keeps the screen settings and refuses the blocked kinds.
function fake(opts: { blocked?: string[]; fail?: string[]; webgl?: boolean; queue?: unknown } = {}) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const logs: string[] = [];
  const listeners = new Map<string, (p: unknown) => void>();
  const timers: Array<{ ms: number; fn: () => void }> = [];
  let resized: () => void = () => {};
  const settings: Record<string, unknown> = { kind: 'random', vis: false, crt: false, full: false };
  const deps: TubeDeps = {
    inShell: true,
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (opts.fail?.includes(cmd)) return Promise.reject('odmowa');
      const v = args?.value;
      switch (cmd) {
        case 'screen_kind':
          return Promise.resolve(settings.kind as T);
        case 'screen_kind_set':
          if (!opts.blocked?.includes(v as string)) settings.kind = v;
          return Promise.resolve(settings.kind as T);
        case 'screen_vis_set':
          settings.vis = v;
          return Promise.resolve(v as T);
        case 'screen_crt_set':
          settings.crt = v;
          return Promise.resolve(v as T);
        case 'screen_vis':
          return Promise.resolve(settings.vis as T);
        case 'screen_crt':
          return Promise.resolve(settings.crt as T);
        case 'visualisation_active':
          return Promise.resolve(false as T);
        case 'cover':
          return Promise.resolve(`data:image/png;base64,${args?.path}` as T);
        case 'playlist_view':
          return Promise.resolve((opts.queue ?? { entries: [], current: null }) as T);
        default:
          return Promise.resolve(null as T);
      }
    },
    listen: <T>(name: string, h: (p: T) => void) => {
      listeners.set(name, h as (p: unknown) => void);
      return () => listeners.delete(name);
    },
    log: (level, text) => logs.push(`${level}: ${text}`),
    lang: () => 'en',
    setFullscreen: (on) => {
      settings.full = on;
      resized();
      return Promise.resolve();
    },
    isFullscreen: () => Promise.resolve(settings.full as boolean),
    onResized: (h) => {
      resized = h;
      return () => {};
    },
    after: (ms, fn) => {
      const t = { ms, fn };
      timers.push(t);
      return () => timers.splice(timers.indexOf(t), 1);
    },
    webgl2: () => opts.webgl !== false,
  };
  const visuals = new VisualsStore({
    inShell: false,
    invoke: () => Promise.reject('none'),
    listen: () => () => {},
    log: () => {},
    lang: () => 'pl',
    dictionary: () => UI_TEXT.pl,
    random: () => 0,
  });
  const store = new TubeStore(visuals, deps);
  return { store, calls, logs, listeners, timers, settings, sent: (cmd: string) => calls.filter(([c]) => c === cmd) };
}

describe('TubeStore', () => {
  it('reads the screen settings and then follows their events', async () => {
    const f = fake();
    f.settings.kind = 'eclipseIce';
    f.settings.vis = true;
    f.store.start();
    await flush();
    expect([f.store.kind, f.store.vis, f.store.crt, f.store.ready]).toEqual(['eclipseIce', true, false, true]);
    f.listeners.get('screen:kind')!('logoWave');
    f.listeners.get('screen:style')!(true);
    f.listeners.get('visualisation:active')!(true);
    f.listeners.get('screen:vis')!('yes'); // not a flag: ignored
    expect([f.store.kind, f.store.crt, f.store.active, f.store.vis]).toEqual(['logoWave', true, true, true]);
  });

  it('turns the visualisation on with the first accepted kind', async () => {
    const f = fake();
    await f.store.select('logoTunnel');
    expect(f.store.kind).toBe('logoTunnel');
    expect(f.sent('screen_vis_set')).toEqual([['screen_vis_set', { value: true }]]);
    await f.store.select('logo');
    expect(f.sent('screen_vis_set').length).toBe(1);
  });

  it('shows the notice for a refused kind and changes nothing else', async () => {
    const f = fake({ blocked: ['eclipse'] });
    f.store.kindMenu = true;
    await f.store.select('eclipse');
    expect(f.store.notice).toBe(true);
    expect(f.store.kindMenu).toBe(false);
    expect(f.store.kind).toBe('random');
    expect(f.store.vis).toBe(false);
    expect(f.sent('screen_vis_set')).toEqual([]);
    expect(f.timers.map((t) => t.ms)).toEqual([NOTICE_MS]);
    f.timers[0].fn();
    expect(f.store.notice).toBe(false);
  });

  it('logs a failed choice', async () => {
    const f = fake({ fail: ['screen_kind_set'] });
    await f.store.select('logo');
    expect(f.logs).toEqual(['error: nie mogę wybrać wizualizacji: odmowa']);
  });

  it('steps through the families, wrapping around', async () => {
    const f = fake();
    // random is a family of its own: the logos next, and back past the eclipses.
    await f.store.step(1);
    expect(f.store.kind).toBe('logo');
    await f.store.select('logoWave');
    await f.store.step(1);
    expect(f.store.kind).toBe('eclipse');
    await f.store.step(1);
    expect(f.store.kind).toBe('random');
    await f.store.step(-1);
    expect(f.store.kind).toBe('eclipse');
  });

  it('keeps the kind when its own family is picked again', async () => {
    const f = fake();
    await f.store.select('eclipseEmber');
    await f.store.pickFamily(2);
    expect(f.sent('screen_kind_set').at(-1)).toEqual(['screen_kind_set', { value: 'eclipseEmber' }]);
    await f.store.pickFamily(1);
    expect(f.store.kind).toBe('logo');
    expect(f.store.variants).toEqual(['logo', 'logoWave', 'logoTunnel']);
  });

  it('opens one menu at a time, and no variant menu for a family of one', async () => {
    const f = fake();
    f.store.toggleVariantMenu();
    expect(f.store.variantMenu).toBe(false); // random has no versions
    await f.store.select('logo');
    f.store.toggleKindMenu();
    f.store.toggleVariantMenu();
    expect([f.store.kindMenu, f.store.variantMenu]).toEqual([false, true]);
    f.store.toggleKindMenu();
    expect([f.store.kindMenu, f.store.variantMenu]).toEqual([true, false]);
  });

  it('opens the page of more visualisations in the current language', async () => {
    const f = fake();
    await f.store.more();
    expect(f.sent('about_open')).toEqual([['about_open', { target: 'visuals', lang: 'en' }]]);
  });

  it.each([
    // key, vis, full screen before, full screen after, taken
    [{ key: 'f' }, false, false, true, true],
    [{ key: 'F' }, false, true, true, true],
    [{ key: 'Escape' }, false, true, false, true],
    [{ key: 'Escape' }, false, false, false, true],
    [{ key: 'f', ctrlKey: true }, false, false, false, false],
    [{ key: 'ArrowRight', altKey: true }, true, false, false, false],
  ])('key %j (vis %s, full screen %s) leaves full screen %s', async (e, vis, before, after, taken) => {
    const f = fake();
    f.store.start();
    f.store.vis = vis;
    f.settings.full = before;
    await f.store.readFullscreen();
    expect(f.store.key(e)).toBe(taken);
    await flush();
    expect(f.store.fullscreen).toBe(after);
    expect(f.sent('set_fullscreen')).toEqual([]);
    expect(f.sent('screen_kind_set')).toEqual([]);
  });

  it('steps with the arrow keys only while the visualisation shows', async () => {
    const f = fake();
    expect(f.store.key({ key: 'ArrowRight' })).toBe(false);
    f.store.vis = true;
    expect(f.store.key({ key: 'ArrowRight' })).toBe(true);
    await flush();
    expect(f.store.kind).toBe('logo');
  });

  it('shows the full-screen arrows for a while after each pointer move', async () => {
    const f = fake();
    f.store.start();
    f.store.pointer();
    expect(f.store.arrows).toBe(false); // not in full screen
    await f.store.setFullscreen(true);
    f.store.pointer();
    f.store.pointer();
    expect(f.store.arrows).toBe(true);
    expect(f.timers.length).toBe(1);
    f.timers[0].fn();
    expect(f.store.arrows).toBe(false);
  });

  it('starts a new track on load and cover, and takes the cover of a local one', async () => {
    const f = fake();
    let stops = 0;
    f.store.stopPlayer = () => stops++;
    f.store.start();
    const command = f.listeners.get('tube:command')!;
    command({ kind: 'load', video: 'abcdefghijk', title: 'Film' });
    expect([f.store.nonce, f.store.source, f.store.trackTitle, stops]).toEqual([1, 'youtube', 'Film', 0]);
    command({ kind: 'volume', value: 0.5 });
    expect(f.store.nonce).toBe(1);
    command({ kind: 'cover', path: '/m/a.flac', title: 'Utwór' });
    expect([f.store.nonce, f.store.source, f.store.trackTitle, f.store.cover, stops]).toEqual([2, 'local', 'Utwór', null, 1]);
    await flush();
    expect(f.store.cover).toBe('data:image/png;base64,/m/a.flac');
    command(null);
    expect(f.store.nonce).toBe(2);
  });

  const local = (path: string, title: string) => ({ path, title, duration: 60, source: 'local' });
  it.each([
    ['a local entry shows its title and cover', { entries: [local('/m/a.flac', 'Utwór A')], current: 0 }, 'local', 'Utwór A'],
    ['a YouTube entry keeps the player', { entries: [{ ...local('https://y/watch?v=abcdefgh', 'Film'), source: 'youtube' }], current: 0 }, 'youtube', ''],
    ['no current entry keeps the player', { entries: [local('/m/a.flac', 'Utwór A')], current: null }, 'youtube', ''],
    ['an index past the end keeps the player', { entries: [], current: 3 }, 'youtube', ''],
  ])('on opening, the current entry decides the stage: %s', async (_name, queue, source, title) => {
    const f = fake({ queue });
    f.store.start();
    await flush();
    expect([f.store.source, f.store.trackTitle]).toEqual([source, title]);
    expect(f.store.cover).toBe(source === 'local' ? 'data:image/png;base64,/m/a.flac' : null);
  });

  it('a track announced while the queue is read wins over the queue', async () => {
    const f = fake({ queue: { entries: [local('/m/a.flac', 'Utwór A')], current: 0 } });
    f.store.start();
    f.listeners.get('tube:command')!({ kind: 'load', video: 'abcdefghijk', title: 'Film' });
    await flush();
    expect([f.store.source, f.store.trackTitle, f.store.cover]).toEqual(['youtube', 'Film', null]);
  });

  it('without WebGL2 offers no scene, and a scene kind reads as the logo it shows', async () => {
    const f = fake({ webgl: false });
    f.settings.kind = 'eclipseEmber';
    f.store.start();
    await flush();
    expect(f.logs).toContain('error: wizualizacja 3D niedostępna: WebGL2 jest niedostępny albo działa tylko na procesorze');
    expect(f.store.families.flat()).not.toContain('eclipse');
    expect(f.store.families.flat()).not.toContain('eclipseEmber');
    expect(f.store.shownKind).toBe('logo');
    expect(f.store.variants).toEqual(['logo', 'logoWave', 'logoTunnel']);
    // The lit family is the one shown; picking it again settles on what shows.
    await f.store.pickFamily(f.store.family);
    expect(f.sent('screen_kind_set').at(-1)).toEqual(['screen_kind_set', { value: 'logo' }]);
    // Stepping never lands on a scene.
    for (let i = 0; i < 4; i++) {
      await f.store.step(1);
      expect(['random', 'logo']).toContain(f.store.kind);
    }
  });

  it('a kind of a pack that is gone shows the logo but offers none of its versions', async () => {
    const f = fake();
    f.settings.kind = 'neonRain';
    f.store.start();
    await flush();
    expect(f.store.visuals.preset(f.store.kind).key).toBe('logo');
    expect(f.store.visuals.variant(f.store.shownKind)).toBeNull(); // the button reads "no versions"
    expect(f.store.variants.length).toBeLessThan(2);
    f.store.toggleVariantMenu();
    expect(f.store.variantMenu).toBe(false);
    // Its own family picked again keeps the saved kind.
    await f.store.pickFamily(f.store.family);
    expect(f.sent('screen_kind_set')).toEqual([['screen_kind_set', { value: 'neonRain' }]]);
  });

  it('stops the player and hides the window on close', async () => {
    const f = fake({ fail: ['tube_hide'] });
    let stops = 0;
    f.store.stopPlayer = () => stops++;
    await f.store.hide();
    expect(stops).toBe(1);
    expect(f.logs).toEqual(['error: nie mogę schować okna: odmowa']);
  });
});
