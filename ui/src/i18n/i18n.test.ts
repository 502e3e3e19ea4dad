import { describe, expect, it } from 'vitest';
import { LanguageStore, type LanguageDeps } from './language.svelte';
import { MAKER } from '../pages/about/maker';
import { UI_TEXT } from './text';

/** Every leaf of a dictionary half as "path: kind" (lists count as one leaf). */
function shape(node: unknown, path = ''): string[] {
  if (typeof node === 'string') return [`${path}: text`];
  if (typeof node === 'function') return [`${path}: function/${node.length}`];
  if (Array.isArray(node)) return [`${path}: list/${node.length}`];
  return Object.entries(node as Record<string, unknown>).flatMap(([k, v]) =>
    shape(v, path ? `${path}.${k}` : k),
  );
}

describe('dictionary', () => {
  it('has the same key paths, kinds and function arities in both languages', () => {
    expect(shape(UI_TEXT.en)).toEqual(shape(UI_TEXT.pl));
  });

  it('has no empty text in either language', () => {
    for (const lang of ['pl', 'en'] as const) {
      const empty = shape(UI_TEXT[lang]).filter((leaf) => {
        const path = leaf.split(':')[0].split('.');
        let v: unknown = UI_TEXT[lang];
        for (const p of path) v = (v as Record<string, unknown>)[p];
        return typeof v === 'string' && v.trim() === '';
      });
      expect(empty, lang).toEqual([]);
    }
  });

  it.each([
    ['pl', 'Lista', false, 'Usunąć „Lista”?'],
    ['pl', 'Lista', true, 'Usunąć „Lista” wraz z podlistami?'],
    ['en', 'Lista', false, 'Delete “Lista”?'],
    ['en', 'Lista', true, 'Delete “Lista” along with its sublists?'],
  ] as const)('%s removeAsk(%s, sublists %s)', (lang, name, sublists, text) => {
    expect(UI_TEXT[lang].library.removeAsk(name, sublists)).toBe(text);
  });

  it.each([
    ['pl', 301],
    ['en', 301],
  ] as const)('%s holds %d keys, nested groups counted by their members', (lang, count) => {
    expect(shape(UI_TEXT[lang])).toHaveLength(count);
  });

  it('has the same function-valued keys in both languages', () => {
    const fns = (lang: 'pl' | 'en') => shape(UI_TEXT[lang]).filter((l) => l.includes('function'));
    expect(fns('pl')).toEqual([
      'player.installed: function/1',
      'player.visualiser: function/1',
      'player.visualiserHint: function/1',
      'library.removeAsk: function/1',
      'screen.error: function/1',
      'skins.installed: function/1',
      'skins.removed: function/1',
      'skins.failed: function/1',
    ]);
    expect(fns('en')).toEqual(fns('pl'));
  });

  it.each([
    ['pl', 'screen', 'error', '150', 'Odtwarzacz YouTube zgłosił błąd (150).'],
    ['en', 'screen', 'error', '150', 'The YouTube player reported an error (150).'],
    ['pl', 'skins', 'installed', 'Noc', 'Zainstalowano skórkę „Noc”.'],
    ['en', 'skins', 'installed', 'Night', 'Installed the skin “Night”.'],
    ['pl', 'skins', 'removed', 'Noc', 'Usunięto skórkę „Noc”.'],
    ['en', 'skins', 'removed', 'Night', 'Removed the skin “Night”.'],
    ['pl', 'skins', 'failed', 'brak skin.json', 'Nie udało się: brak skin.json'],
    ['en', 'skins', 'failed', 'no skin.json', 'Failed: no skin.json'],
  ] as const)('%s %s.%s(%s)', (lang, section, key, value, text) => {
    const fn = (UI_TEXT[lang][section] as Record<string, unknown>)[key] as (v: string) => string;
    expect(fn(value)).toBe(text);
  });

  it.each([
    ['pl', 'OTWÓRZ '],
    ['en', 'OPEN '],
  ] as const)('%s names the maker\'s site in the four store texts', (lang, verb) => {
    const o = UI_TEXT[lang].options;
    for (const text of [o.addonsInfo, o.visualsStore, o.skinStore]) expect(text).toContain(MAKER.domain);
    expect(o.addonsOpen).toBe(verb + MAKER.domain.toUpperCase());
  });

  it('keeps the typographic characters of the texts as written', () => {
    // Hyphens for dashes, three dots for an ellipsis or straight quotes would
    // each be a different text on screen.
    const leaves = (node: unknown): string[] =>
      typeof node === 'string'
        ? [node]
        : Array.isArray(node)
          ? node
          : typeof node === 'object' && node
            ? Object.values(node).flatMap(leaves)
            : [];
    for (const lang of ['pl', 'en'] as const) {
      for (const text of leaves(UI_TEXT[lang])) {
        expect(text, lang).not.toMatch(/ - |\.\.\.|"/);
      }
    }
    expect(UI_TEXT.pl.turntable.speed).toBe('33⅓ RPM');
    expect(UI_TEXT.en.screen.more).toBe('More visualisations…');
    expect(UI_TEXT.en.screen.visualisation).toBe('Visualisation');
    expect(UI_TEXT.en.screen.pick).toBe('Choose a visualisation');
  });

  it('inserts the add-on name into the installed notice', () => {
    expect(UI_TEXT.pl.player.installed('Wizje')).toBe('ZAINSTALOWANO: Wizje');
    expect(UI_TEXT.en.player.installed('Visions')).toBe('INSTALLED: Visions');
  });
});

/** A back end that answers `settings_snapshot` from a script of answers. */
function fakeBackend(snapshots: Array<unknown | Error>, languageSet?: (v: string) => unknown) {
  const calls: string[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  let sleeps = 0;
  const deps: LanguageDeps = {
    inShell: true,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push(cmd);
      if (cmd === 'settings_snapshot') {
        const next = snapshots.length > 0 ? snapshots.shift() : null;
        if (next instanceof Error) throw next.message;
        return next as T;
      }
      if (cmd === 'language_set') {
        const out = languageSet?.(String(args?.value));
        if (out instanceof Error) throw out.message;
        return out as T;
      }
      throw `polecenie ${cmd} nie jest dostępne w tej wersji programu`;
    },
    listen: <T>(name: string, h: (p: T) => void) => {
      handlers.set(name, h as (p: unknown) => void);
      return () => handlers.delete(name);
    },
    sleep: async () => {
      sleeps++;
    },
  };
  return { deps, calls, handlers, sleeps: () => sleeps };
}

describe('LanguageStore', () => {
  it('takes the language of the first snapshot that is not null', async () => {
    const b = fakeBackend([null, null, { lang: 'en' }]);
    const store = new LanguageStore(b.deps);
    await store.start();
    expect(store.lang).toBe('en');
    expect(store.t.player.play).toBe('Play');
    expect(b.calls.filter((c) => c === 'settings_snapshot')).toHaveLength(3);
  });

  it('gives up after 100 null snapshots and still follows later events', async () => {
    const b = fakeBackend([]);
    const store = new LanguageStore(b.deps);
    await store.start();
    expect(b.calls).toHaveLength(100);
    expect(store.lang).toBe('pl');
    b.handlers.get('settings:lang')!('en');
    expect(store.t.window.exit).toBe('Exit');
  });

  it('stops polling at the first failed call, keeping Polish', async () => {
    const b = fakeBackend([new Error('polecenie settings_snapshot nie jest dostępne w tej wersji programu')]);
    const store = new LanguageStore(b.deps);
    await store.start();
    expect(b.calls).toEqual(['settings_snapshot']);
    expect(store.lang).toBe('pl');
  });

  it('starts once per page', async () => {
    const b = fakeBackend([{ lang: 'pl' }]);
    const store = new LanguageStore(b.deps);
    await Promise.all([store.start(), store.start()]);
    expect(b.calls).toEqual(['settings_snapshot']);
  });

  it.each([
    ['en', (v: string) => (v === 'en' ? 'en' : 'pl'), 'en'],
    ['de', (v: string) => (v === 'en' ? 'en' : 'pl'), 'pl'],
    ['en', () => new Error('polecenie language_set nie jest dostępne w tej wersji programu'), 'en'],
  ])('set(%s) takes the stored answer, or the code itself when the call fails', async (code, answer, lang) => {
    const b = fakeBackend([], answer);
    const store = new LanguageStore(b.deps);
    await store.set(code);
    expect(store.lang).toBe(lang);
  });

  it('outside the shell changes only this page and sends nothing', async () => {
    const b = fakeBackend([]);
    const store = new LanguageStore({ ...b.deps, inShell: false });
    await store.start();
    await store.set('en');
    expect(store.lang).toBe('en');
    expect(b.calls).toEqual([]);
  });
});
