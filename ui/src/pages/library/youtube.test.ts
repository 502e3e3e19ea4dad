import { describe, expect, it } from 'vitest';
import { emptyStatus, YoutubeStore, type YoutubeDeps, type YoutubeStatus } from '../../youtube/store.svelte';
import { LibraryPage, LibraryStore, type LibraryDeps } from './store.svelte';
import { UI_TEXT } from '../../i18n/text';
import { emphasis, keyHint, YoutubeTabState } from './youtube.svelte';

// An account back end answering the store's commands with a status it keeps.
function account(initial: Partial<YoutubeStatus> = {}) {
  let status: YoutubeStatus = { ...emptyStatus(), configured: true, ...initial };
  const calls: Array<[string, unknown]> = [];
  const read: Array<[string, string]> = [];
  let answer: () => void = () => {};
  let gate: Promise<void> | null = null;
  const deps: YoutubeDeps = {
    inShell: true,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === 'youtube_status' && gate) await gate;
      if (cmd === 'youtube_configure') status = { ...status, configured: true };
      return structuredClone(status) as T;
    },
    listen: () => () => {},
    log: () => {},
  };
  const store = new YoutubeStore(deps);
  const noLibrary: LibraryDeps = {
    inShell: false,
    invoke: async () => null as never,
    listen: () => () => {},
    emit: async () => {},
    log: () => {},
  };
  const page = new LibraryPage(new LibraryStore(noLibrary), noLibrary);
  const tab = new YoutubeTabState(page, store, async (l, t) => void read.push([l, t]));
  return {
    store,
    page,
    tab,
    calls,
    read,
    set: (s: Partial<YoutubeStatus>) => (status = { ...status, ...s }),
    hold: () => (gate = new Promise((r) => (answer = r))),
    release: () => answer(),
  };
}

describe('YouTube tab', () => {
  it('keeps sign-in disabled until the first status came (the empty one says not configured)', async () => {
    const a = account();
    a.hold();
    const started = a.store.start();
    expect(a.tab.signInDisabled).toBe(true);
    await a.tab.signIn();
    expect(a.page.keyOpen).toBe(false);
    a.release();
    await started;
    expect(a.tab.signInDisabled).toBe(false);
    await a.tab.signIn();
    expect(a.calls.at(-1)![0]).toBe('youtube_connect');
  });

  it.each([
    ['configured: connects', true, 'youtube_connect', false],
    ['not configured: opens the key form', false, 'youtube_status', true],
  ])('sign in when %s', async (_name, configured, last, keyOpen) => {
    const a = account({ configured });
    await a.store.start();
    await a.tab.signIn();
    expect(a.calls.at(-1)![0]).toBe(last);
    expect(a.page.keyOpen).toBe(keyOpen);
  });

  it.each([
    ['busy', { busy: true }, 'signInDisabled', true],
    ['idle', {}, 'signInDisabled', false],
    ['loading', { loading: true }, 'refreshDisabled', true],
    ['not loading', {}, 'refreshDisabled', false],
  ] as const)('%s: %s is %s', async (_name, status, rule, disabled) => {
    const a = account(status);
    await a.store.start();
    expect(a.tab[rule]).toBe(disabled);
  });

  it('saves a key, forgets the secret, keeps the identifier and signs in', async () => {
    const a = account({ configured: false });
    await a.store.start();
    a.page.keyOpen = true;
    a.tab.clientId = '   ';
    expect(a.tab.keySaveDisabled).toBe(true);
    await a.tab.saveKey();
    expect(a.calls.map(([c]) => c)).toEqual(['youtube_status']);
    a.tab.clientId = ' my-client ';
    a.tab.clientSecret = 's3cret';
    await a.tab.saveKey();
    expect(a.calls.slice(1)).toEqual([
      ['youtube_configure', { clientId: ' my-client ', clientSecret: 's3cret' }],
      ['youtube_connect', undefined],
    ]);
    expect([a.tab.clientId, a.tab.clientSecret, a.page.keyOpen]).toEqual([' my-client ', '', false]);
  });

  it('pins a trimmed link and closes the sheet; a blank one does nothing', async () => {
    const a = account();
    await a.store.start();
    a.page.linkOpen = true;
    a.tab.link = '  ';
    expect(a.tab.linkAddDisabled).toBe(true);
    await a.tab.addLink();
    expect(a.page.linkOpen).toBe(true);
    a.tab.link = ' https://youtube.com/playlist?list=PL1 ';
    await a.tab.addLink();
    expect(a.calls.at(-1)).toEqual(['youtube_pin', { url: 'https://youtube.com/playlist?list=PL1' }]);
    expect([a.tab.link, a.page.linkOpen]).toEqual(['', false]);
  });

  it.each([
    ['signed in: loads through the account', true, ['youtube_load', { list: 'PL9' }], []],
    ['signed out: reads it in the player', false, ['youtube_status', undefined], [['PL9', 'Dziewiąta']]],
  ])('opening a list %s', async (_name, connected, last, read) => {
    const a = account({ connected });
    await a.store.start();
    await a.tab.openList('PL9', 'Dziewiąta');
    expect(a.calls.at(-1)).toEqual(last);
    expect(a.read).toEqual(read);
  });

  it('reloads the account lists once per page, only when signed in', async () => {
    const a = account();
    await a.store.start();
    a.tab.opened();
    a.set({ connected: true });
    await a.store.refresh();
    a.tab.opened();
    a.tab.opened();
    expect(a.calls.filter(([c]) => c === 'youtube_reload')).toHaveLength(1);
  });
});

describe('emphasis', () => {
  it.each([
    ['Quelp prosi wyłącznie o odczyt — nie może', 'odczyt', ['Quelp prosi wyłącznie o ', '*odczyt', ' — nie może']],
    ['odczyt na początku', 'odczyt', ['*odczyt', ' na początku']],
    ['bez słowa', 'odczyt', ['bez słowa']],
    ['<b>x</b>', '', ['<b>x</b>']],
  ])('%s', (text, word, parts) => {
    expect(emphasis(text, word).map((p) => (p.bold ? '*' : '') + p.text)).toEqual(parts);
  });
});

describe('the key form hint', () => {
  const shown = (lang: 'pl' | 'en', builtIn: boolean) =>
    keyHint(UI_TEXT[lang].library.keyHint, lang, builtIn).map((p) => (p.bold ? `*${p.text}*` : p.text)).join('');
  it.each([
    ['pl', true, 'Niepotrzebne do zwykłego logowania — program ma wbudowanego klienta. Wpisz tu swój, jeśli wolisz iść przez własny projekt w Google Cloud (dane logowania → identyfikator OAuth typu *Aplikacja komputerowa*).'],
    ['pl', false, 'Wpisz tu swój, jeśli wolisz iść przez własny projekt w Google Cloud (dane logowania → identyfikator OAuth typu *Aplikacja komputerowa*).'],
    ['en', true, 'Not needed for normal signing in — the program has a built-in client. Enter yours if you prefer to go through your own Google Cloud project (Credentials → OAuth client ID of type *Desktop app*).'],
    ['en', false, 'Enter yours if you prefer to go through your own Google Cloud project (Credentials → OAuth client ID of type *Desktop app*).'],
  ] as const)('%s, built-in client %s', (lang, builtIn, text) => expect(shown(lang, builtIn)).toBe(text));
});
