import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Lang } from '../../i18n';
import type { VisualPack } from '../../visuals/types';
import { CONFIRM_MS, OptionsStore, SNAPSHOT_SPACING_MS, SNAPSHOT_TRIES, packName, type OptionsDeps } from './options.svelte';

type Reply = unknown | ((args: Record<string, unknown> | undefined) => unknown);

const SNAPSHOT = { countdown: false, shuffle: false, repeat: false, visual: 2, peaks: false, echo: true, falloff: 0, grip: 150, round: true, lang: 'pl' };

// A back end answering from a table; a function reply may throw to refuse.
class Fake {
  calls: Array<[string, Record<string, unknown> | undefined]> = [];
  replies: Record<string, Reply> = {};
  logs: string[] = [];
  listeners = new Map<string, Array<(p: unknown) => void>>();
  dialog: () => Promise<string | string[] | null> = async () => null;
  lang: Lang = 'pl';
  skin = 'builtin:classic';
  families: string[][] = [['random'], ['logo', 'logoWave', 'logoTunnel'], ['eclipse', 'eclipseEmber', 'eclipseIce']];
  packs: VisualPack[] = [];
  hidden = 0;

  deps = (over: Partial<OptionsDeps> = {}): OptionsDeps => {
    const fake = this;
    return {
      inShell: true,
      invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
        this.calls.push([cmd, args]);
        const r = this.replies[cmd];
        return (typeof r === 'function' ? await (r as (a: unknown) => unknown)(args) : (r ?? null)) as T;
      },
      listen: <T>(name: string, h: (p: T) => void) => {
        const list = this.listeners.get(name) ?? [];
        list.push(h as (p: unknown) => void);
        this.listeners.set(name, list);
        return () => this.listeners.set(name, (this.listeners.get(name) ?? []).filter((x) => x !== h));
      },
      log: (level, text) => this.logs.push(`${level}: ${text}`),
      openDialog: () => this.dialog(),
      hide: async () => {
        this.hidden++;
      },
      activeSkin: () => this.skin,
      setSkin: async (id) => this.calls.push(['skin_set', { id }]),
      visuals: {
        start: async () => {
          this.calls.push(['visuals.start', undefined]);
        },
        get families() {
          return fake.families;
        },
        get packs() {
          return fake.packs;
        },
      },
      language: {
        get lang() {
          return fake.lang;
        },
        set: async (code: string) => {
          fake.lang = code === 'en' ? 'en' : 'pl';
        },
      },
      ...over,
    };
  };

  count(cmd: string) {
    return this.calls.filter(([c]) => c === cmd).length;
  }
  args(cmd: string) {
    return this.calls.filter(([c]) => c === cmd).map(([, a]) => a);
  }
  fire(name: string, payload: unknown) {
    this.listeners.get(name)?.forEach((h) => h(payload));
  }
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

const refuse = (why: string) => () => {
  throw why;
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('opening', () => {
  it('shows the start values until a slow settings_snapshot answers, then takes it', async () => {
    const fake = new Fake();
    let polls = 0;
    fake.replies.settings_snapshot = () => (++polls < 5 ? null : SNAPSHOT);
    fake.replies.skip_silence = false;
    fake.replies.level_match = true;
    fake.replies.screen_kind = 'eclipseIce';
    const store = new OptionsStore(fake.deps());
    store.start();
    await settle();
    expect([store.visual, store.peaks, store.echo, store.falloff, store.grip, store.round]).toEqual([0, true, true, 1, 100, false]);
    expect([store.skipSilence, store.levelMatch, store.kind]).toEqual([false, true, 'eclipseIce']);
    expect(fake.count('visuals.start')).toBe(1);

    await vi.advanceTimersByTimeAsync(SNAPSHOT_SPACING_MS * 3);
    expect(store.grip).toBe(100);
    await vi.advanceTimersByTimeAsync(SNAPSHOT_SPACING_MS);
    expect([store.visual, store.peaks, store.echo, store.falloff, store.grip, store.round]).toEqual([2, false, true, 0, 150, true]);
    expect(fake.count('settings_snapshot')).toBe(5);
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.count('settings_snapshot')).toBe(5);
  });

  it('gives up after the last poll of a snapshot that never comes', async () => {
    const fake = new Fake();
    const store = new OptionsStore(fake.deps());
    store.start();
    await vi.advanceTimersByTimeAsync(SNAPSHOT_TRIES * SNAPSHOT_SPACING_MS * 3);
    expect(fake.count('settings_snapshot')).toBe(SNAPSHOT_TRIES);
    expect(store.grip).toBe(100);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stops polling when the page goes away, and a new start polls afresh', async () => {
    const fake = new Fake();
    const store = new OptionsStore(fake.deps());
    const stop = store.start();
    await vi.advanceTimersByTimeAsync(SNAPSHOT_SPACING_MS * 2 + 1);
    const before = fake.count('settings_snapshot');
    stop();
    await vi.advanceTimersByTimeAsync(SNAPSHOT_SPACING_MS * 10);
    expect(fake.count('settings_snapshot')).toBe(before);
    expect(vi.getTimerCount()).toBe(0);

    fake.replies.settings_snapshot = SNAPSHOT;
    store.start();
    await settle();
    expect(store.grip).toBe(150);
  });

  it('logs a failing snapshot once and keeps the start values', async () => {
    const fake = new Fake();
    fake.replies.settings_snapshot = refuse('zepsute');
    fake.replies.skip_silence = refuse('a');
    fake.replies.level_match = refuse('b');
    const store = new OptionsStore(fake.deps());
    store.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.count('settings_snapshot')).toBe(1);
    expect(fake.logs).toEqual(
      expect.arrayContaining([
        'error: nie mogę odczytać ustawień: zepsute',
        'warn: nie znam nastawy pomijania ciszy: a',
        'warn: nie znam nastawy wyrównywania głośności: b',
      ]),
    );
    expect([store.visual, store.grip, store.skipSilence, store.levelMatch]).toEqual([0, 100, true, false]);
  });

  it.each([
    ['wrong types', { visual: 'bars', peaks: 1, echo: null, falloff: -1, grip: 'big', round: 'yes' }, [0, true, true, 1, 100, false]],
    ['out of range', { visual: 9, peaks: false, echo: false, falloff: 7, grip: 255, round: false }, [3, false, false, 2, 150, false]],
  ])('takes only well-formed snapshot fields (%s)', async (_name, snapshot, shown) => {
    const fake = new Fake();
    fake.replies.settings_snapshot = snapshot;
    const store = new OptionsStore(fake.deps());
    store.start();
    await settle();
    expect([store.visual, store.peaks, store.echo, store.falloff, store.grip, store.round]).toEqual(shown);
  });

  it('opens on the tab options_tab names, ignoring one it does not know', async () => {
    for (const [answer, tab] of [['visuals', 'visuals'], ['nope', 'panel'], [42, 'panel'], [null, 'panel']] as const) {
      const fake = new Fake();
      fake.replies.options_tab = answer;
      const store = new OptionsStore(fake.deps());
      store.start();
      await settle();
      expect(store.tab).toBe(tab);
    }
  });
});

describe('"options:tab"', () => {
  it.each([
    ['skin', 'skin'],
    ['program', 'program'],
    ['unknown', 'panel'],
    ['Skin', 'panel'],
    [7, 'panel'],
    [null, 'panel'],
    [{ tab: 'skin' }, 'panel'],
  ])('with %j shows %s and always takes the stored request', async (payload, tab) => {
    const fake = new Fake();
    const store = new OptionsStore(fake.deps());
    store.start();
    await settle();
    const before = fake.count('options_tab');
    fake.fire('options:tab', payload);
    await settle();
    expect(store.tab).toBe(tab);
    expect(fake.count('options_tab')).toBe(before + 1);
  });

  it('lists the skins each time the skin tab shows, keeping the list when skin_list fails', async () => {
    const fake = new Fake();
    const list = [
      { id: 'builtin:classic', name: 'Klasyczna', author: 'Quelp', builtin: true },
      { id: 'disk:red', name: 'Red', author: '', builtin: false },
    ];
    fake.replies.skin_list = list;
    const store = new OptionsStore(fake.deps());
    store.start();
    await settle();
    expect(fake.count('skin_list')).toBe(0);
    fake.fire('options:tab', 'skin');
    await settle();
    expect(store.skins.map((s) => s.id)).toEqual(['builtin:classic', 'disk:red']);

    fake.replies.skin_list = refuse('dysk');
    store.show('panel');
    store.show('skin');
    await settle();
    expect(fake.count('skin_list')).toBe(2);
    expect(store.skins.map((s) => s.id)).toEqual(['builtin:classic', 'disk:red']);
    expect(fake.logs).toContain('warn: nie mogę odczytać listy skórek: dysk');

    fake.replies.skin_list = [list[0], 'junk', { name: 'no id' }];
    fake.fire('skin:listed', null);
    await settle();
    expect(store.skins.map((s) => s.id)).toEqual(['builtin:classic']);
  });

  it('marks the active skin from the document, then from "skin:changed"', async () => {
    const fake = new Fake();
    fake.skin = 'disk:red';
    const store = new OptionsStore(fake.deps());
    store.start();
    expect(store.activeSkin).toBe('disk:red');
    fake.fire('skin:changed', { id: 'builtin:classic', name: 'Klasyczna' });
    expect(store.activeSkin).toBe('builtin:classic');
    fake.fire('skin:changed', { name: 'no id' });
    fake.fire('skin:changed', null);
    expect(store.activeSkin).toBe('builtin:classic');
  });
});

describe('sending', () => {
  it.each([
    ['set_visualiser_mode', (s: OptionsStore) => s.setVisual(3), { value: 3 }, (s: OptionsStore) => s.visual, 3],
    ['visual_style_set', (s: OptionsStore) => s.setStyle({ falloff: 2 }), { peaks: true, echo: true, falloff: 2 }, (s: OptionsStore) => s.falloff, 2],
    ['visual_style_set', (s: OptionsStore) => s.setStyle({ peaks: false }), { peaks: false, echo: true, falloff: 1 }, (s: OptionsStore) => s.peaks, false],
    ['slider_grip_set', (s: OptionsStore) => s.setGrip(150), { value: 150 }, (s: OptionsStore) => s.grip, 150],
    ['slider_round_set', (s: OptionsStore) => s.setRound(true), { value: true }, (s: OptionsStore) => s.round, true],
  ])('%s: the page changes first and keeps the click when the command fails', async (cmd, act, args, read, shown) => {
    const fake = new Fake();
    fake.replies[cmd] = refuse('nie');
    const store = new OptionsStore(fake.deps());
    act(store);
    expect(read(store)).toBe(shown);
    await settle();
    expect(fake.args(cmd)).toEqual([args]);
    expect(read(store)).toBe(shown);
    expect(fake.logs).toEqual([`error: ${cmd} nie powiodło się: nie`]);
  });

  it.each([
    ['level_match_set', (s: OptionsStore) => s.setLevelMatch(true), (s: OptionsStore) => s.levelMatch, false, 'nie mogę zmienić wyrównywania głośności: nie'],
    ['skip_silence_set', (s: OptionsStore) => s.setSkipSilence(false), (s: OptionsStore) => s.skipSilence, true, 'nie mogę zmienić pomijania ciszy: nie'],
  ])('%s shows the answer, and the old value when it fails', async (cmd, act, read, old, warning) => {
    const fake = new Fake();
    fake.replies[cmd] = (a: Record<string, unknown> | undefined) => a?.value;
    const store = new OptionsStore(fake.deps());
    const running = act(store);
    expect(read(store)).toBe(old);
    await running;
    expect(read(store)).toBe(!old);

    fake.replies[cmd] = refuse('nie');
    const again = new OptionsStore(fake.deps());
    await act(again);
    expect(read(again)).toBe(old);
    expect(fake.logs).toContain(`warn: ${warning}`);
  });

  it('outside the shell the controls change the page only', async () => {
    const fake = new Fake();
    const store = new OptionsStore(fake.deps({ inShell: false }));
    store.start();
    store.setVisual(1);
    store.setGrip(150);
    await store.setLevelMatch(true);
    await store.setSkipSilence(false);
    await store.chooseFamily(['logo']);
    store.hide();
    await settle();
    expect([store.visual, store.grip, store.levelMatch, store.skipSilence]).toEqual([1, 150, true, false]);
    expect(fake.calls).toEqual([]);
    expect(fake.hidden).toBe(0);
  });

  it('a failing hide is logged', async () => {
    const fake = new Fake();
    const store = new OptionsStore(fake.deps({ hide: () => Promise.reject('okno') }));
    store.hide();
    await settle();
    expect(fake.logs).toEqual(['error: nie mogę schować opcji: okno']);
  });
});

describe('skin removal', () => {
  const red = { id: 'disk:red', name: 'Red', author: '', builtin: false };

  it('asks first, and forgets the question after 4000 ms without removing', async () => {
    const fake = new Fake();
    const store = new OptionsStore(fake.deps());
    store.askRemove(red);
    expect(store.asking).toBe('disk:red');
    await vi.advanceTimersByTimeAsync(CONFIRM_MS - 1);
    expect(store.asking).toBe('disk:red');
    await vi.advanceTimersByTimeAsync(1);
    expect(store.asking).toBeNull();
    store.askRemove(red);
    expect(store.asking).toBe('disk:red');
    expect(fake.count('skin_remove')).toBe(0);
  });

  it('removes on a second click within the time and says so', async () => {
    const fake = new Fake();
    let finish: () => void = () => {};
    fake.replies.skin_remove = () => new Promise<void>((r) => (finish = r));
    const store = new OptionsStore(fake.deps());
    store.askRemove(red);
    await vi.advanceTimersByTimeAsync(CONFIRM_MS - 100);
    store.askRemove(red);
    await settle();
    expect(fake.args('skin_remove')).toEqual([{ id: 'disk:red' }]);
    expect(store.busy).toBe(true);
    store.askRemove(red);
    finish();
    await settle();
    expect(store.busy).toBe(false);
    expect(store.message).toEqual({ kind: 'removed', name: 'Red' });
    expect(fake.count('skin_remove')).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a failed removal shows the error; hiding the window drops a pending question', async () => {
    const fake = new Fake();
    fake.replies.skin_remove = refuse('nie mogę usunąć skórki: brak');
    const store = new OptionsStore(fake.deps());
    store.askRemove(red);
    store.askRemove(red);
    await settle();
    expect(store.message).toEqual({ kind: 'failed', error: 'nie mogę usunąć skórki: brak' });
    store.askRemove(red);
    store.hide();
    expect(store.asking).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('skin install', () => {
  const texts = { title: 'Wybierz paczkę ze skórką', filter: 'Paczki ZIP' };

  it('installs the chosen package with the busy state and names the new skin', async () => {
    const fake = new Fake();
    let options: unknown;
    let finish: (v: unknown) => void = () => {};
    fake.replies.skin_install = () => new Promise((r) => (finish = r));
    const store = new OptionsStore(fake.deps({ openDialog: async (o) => ((options = o), '/tmp/red.zip') }));
    const running = store.install(false, texts);
    await settle();
    expect(options).toEqual({ title: texts.title, directory: false, multiple: false, filters: [{ name: 'Paczki ZIP', extensions: ['zip'] }] });
    expect(fake.args('skin_install')).toEqual([{ path: '/tmp/red.zip' }]);
    expect(store.busy).toBe(true);
    await store.install(false, texts); // a second click while busy opens nothing
    finish({ id: 'disk:red', name: 'Czerwona', author: '', builtin: false });
    await running;
    expect(store.busy).toBe(false);
    expect(store.message).toEqual({ kind: 'installed', name: 'Czerwona' });
    expect(fake.count('skin_install')).toBe(1);
  });

  it.each([
    ['a cancelled dialog', async () => null, [], null],
    ['an empty choice', async () => [], [], null],
    ['a failing dialog', () => Promise.reject('brak portalu'), ['error: nie mogę otworzyć okna wyboru: brak portalu'], null],
  ])('%s installs nothing', async (_name, dialog, logs, message) => {
    const fake = new Fake();
    const store = new OptionsStore(fake.deps({ openDialog: dialog as OptionsDeps['openDialog'] }));
    await store.install(true, texts);
    expect(fake.count('skin_install')).toBe(0);
    expect(fake.logs).toEqual(logs);
    expect(store.message).toBe(message);
    expect(store.busy).toBe(false);
    // The dialog can be opened again.
    await store.install(true, texts);
    expect(fake.logs.length).toBe(logs.length * 2);
  });

  it('a failed install shows and logs the error', async () => {
    const fake = new Fake();
    fake.replies.skin_install = refuse('paczka nie jest poprawnym archiwum ZIP');
    const store = new OptionsStore(fake.deps({ openDialog: async () => '/tmp/broken.zip' }));
    await store.install(false, texts);
    expect(store.message).toEqual({ kind: 'failed', error: 'paczka nie jest poprawnym archiwum ZIP' });
    expect(fake.logs).toEqual(['warn: nie udało się zainstalować skórki: paczka nie jest poprawnym archiwum ZIP']);
  });
});

describe('visualisations', () => {
  it.each([
    ['a family holding the current kind keeps it', 'logoWave', ['logo', 'logoWave', 'logoTunnel'], 'logoWave'],
    ['another family starts at its first key', 'logoWave', ['eclipse', 'eclipseEmber', 'eclipseIce'], 'eclipse'],
    ['a single preset', 'random', ['random'], 'random'],
  ])('%s', async (_name, current, family, sent) => {
    const fake = new Fake();
    fake.replies.screen_kind = current;
    fake.replies.screen_kind_set = (a: Record<string, unknown> | undefined) => a?.value;
    const store = new OptionsStore(fake.deps());
    store.start();
    await settle();
    await store.chooseFamily(family);
    expect(fake.args('screen_kind_set')).toEqual([{ value: sent }]);
    expect(fake.args('screen_vis_set')).toEqual([{ value: true }]);
    expect(store.kind).toBe(sent);
  });

  it('a refused kind leaves the old one lit; a failure is logged', async () => {
    const fake = new Fake();
    fake.replies.screen_kind = 'logo';
    fake.replies.screen_kind_set = 'logo';
    const store = new OptionsStore(fake.deps());
    store.start();
    await settle();
    await store.chooseFamily(['eclipse', 'eclipseEmber']);
    expect(store.kind).toBe('logo');
    fake.replies.screen_kind_set = refuse('nie');
    await store.chooseFamily(['random']);
    expect(fake.logs).toContain('warn: nie mogę wybrać wizualizacji: nie');
    expect(store.kind).toBe('logo');
    fake.fire('screen:kind', 'random');
    expect(store.kind).toBe('random');
    fake.fire('screen:kind', 5);
    expect(store.kind).toBe('random');
  });

  it('groups the families into built in and per pack, and removes a pack at once', async () => {
    const fake = new Fake();
    fake.packs = [
      { id: 'neon', version: '1.2', name: { en: 'Neon lights' }, presets: [{ key: 'neonA' }, { key: 'neonB' }, 'junk'] },
      { id: 'bare', presets: [{ key: 'bareA' }] },
    ];
    fake.families = [['random'], ['logo', 'logoWave'], ['neonA', 'neonB'], ['bareA']];
    fake.replies.plugin_remove = refuse('zajęty');
    const store = new OptionsStore(fake.deps());
    expect(store.builtinFamilies).toEqual([['random'], ['logo', 'logoWave']]);
    expect(store.packRows.map((r) => [r.id, r.version, r.families])).toEqual([
      ['neon', '1.2', [['neonA', 'neonB']]],
      ['bare', '', [['bareA']]],
    ]);
    expect([packName(fake.packs[0], 'en'), packName(fake.packs[0], 'pl'), packName(fake.packs[1], 'en')]).toEqual([
      'Neon lights',
      'neon',
      'bare',
    ]);
    store.removePack('neon');
    await settle();
    expect(fake.args('plugin_remove')).toEqual([{ id: 'neon' }]);
    expect(fake.logs).toEqual(['warn: nie mogę usunąć pakietu neon: zajęty']);
  });
});
