import { describe, expect, it } from 'vitest';
import type { Lang } from '../../i18n';
import { AboutStore, type AboutDeps } from './about.svelte';

const maker = {
  author: 'Autorka',
  domain: 'example.org',
  email: 'hello@example.org',
  site: 'https://example.org/',
  privacy: { pl: 'https://example.org/prywatnosc', en: 'https://example.org/en/privacy' },
  terms: { pl: 'https://example.org/warunki', en: 'https://example.org/en/terms' },
};

function about(opts: { inShell?: boolean; lang?: Lang; answers?: Record<string, () => unknown> } = {}) {
  const sent: string[] = [];
  const tabs: string[] = [];
  const logs: string[] = [];
  let hidden = 0;
  const deps: AboutDeps = {
    inShell: opts.inShell ?? true,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      sent.push(args ? `${cmd} ${JSON.stringify(args)}` : cmd);
      const answer = opts.answers?.[cmd];
      return (answer ? answer() : null) as T;
    },
    hide: async () => {
      hidden++;
    },
    lang: () => opts.lang ?? 'pl',
    openTab: (address) => tabs.push(address),
    log: (level, text) => logs.push(`${level}: ${text}`),
    maker,
  };
  return { store: new AboutStore(deps), sent, tabs, logs, hidden: () => hidden };
}

describe('About window', () => {
  it('shows the version the program tells, asked once', async () => {
    const a = about({ answers: { 'plugin:app|version': () => '0.9.0' } });
    expect(a.store.version).toBe('0.1.0');
    await a.store.start();
    await a.store.start();
    expect(a.store.version).toBe('0.9.0');
    expect(a.sent).toEqual(['plugin:app|version']);
  });

  it.each([
    ['a failed request', () => { throw 'brak wtyczki'; }, 'warn: nie znam wersji programu: brak wtyczki'],
    ['an empty answer', () => '', 'warn: nie znam wersji programu: nieoczekiwana odpowiedź: ""'],
  ])('keeps 0.1.0 after %s', async (_name, answer, logged) => {
    const a = about({ answers: { 'plugin:app|version': answer } });
    await a.store.start();
    expect(a.store.version).toBe('0.1.0');
    expect(a.logs).toEqual([logged]);
  });

  it.each([
    ['pl', 'terms', 'about_open {"target":"terms","lang":"pl"}'],
    ['en', 'privacy', 'about_open {"target":"privacy","lang":"en"}'],
    ['en', 'email', 'about_open {"target":"email","lang":"en"}'],
  ] as const)('in the program, %s %s asks the back end', async (lang, target, expected) => {
    const a = about({ lang });
    await a.store.open(target);
    expect(a.sent).toEqual([expected]);
    expect(a.tabs).toEqual([]);
  });

  it('logs a link the back end could not open', async () => {
    const a = about({ answers: { about_open: () => { throw 'nie mogę otworzyć odnośnika: brak programu'; } } });
    await a.store.open('site');
    expect(a.logs).toEqual(['warn: nie mogę otworzyć odnośnika: nie mogę otworzyć odnośnika: brak programu']);
  });

  it.each([
    ['pl', 'site', 'https://example.org/'],
    ['en', 'site', 'https://example.org/'],
    ['pl', 'email', 'mailto:hello@example.org'],
    ['pl', 'privacy', 'https://example.org/prywatnosc'],
    ['en', 'privacy', 'https://example.org/en/privacy'],
    ['en', 'terms', 'https://example.org/en/terms'],
  ] as const)('in a browser, %s %s opens %s in a tab', async (lang, target, address) => {
    const a = about({ inShell: false, lang });
    await a.store.open(target);
    expect(a.tabs).toEqual([address]);
    expect(a.sent).toEqual([]);
  });
});
