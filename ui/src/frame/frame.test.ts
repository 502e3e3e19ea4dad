import { describe, expect, it } from 'vitest';
import { detectLabel } from './label';
import { computeScale } from './scale';
import { callerLocation } from './log';
import { loaderFor, mainLoader, ROUTES, type PageModule } from './routes';
import { failureText, startPage } from './start';

describe('window label', () => {
  it.each([
    [null, '?okno=lyrics', 'lyrics'],
    [null, '', 'main'],
    [null, '?okno=', 'main'],
    ['playlist', '?okno=lyrics', 'playlist'],
  ])('shell %s, query %s -> %s', (shell, search, expected) => {
    expect(detectLabel(shell, search)).toBe(expected);
  });

  it('sends unknown labels to the main page', () => {
    expect(loaderFor('nonsense')).toBe(mainLoader);
    expect(loaderFor('main')).toBe(mainLoader);
    expect(loaderFor('lyrics')).toBe(ROUTES.lyrics);
    expect(loaderFor('toString')).toBe(mainLoader);
  });
});

describe('scaling', () => {
  it.each([
    // no frame: the style sheet's value applies
    [{ innerWidth: 300, innerHeight: 200, horizontal: 0, vertical: 0 }, null],
    // 30 px each side in a 300 px window: 240/300 = 0.8 wins over the vertical ratio
    [{ innerWidth: 300, innerHeight: 1000, horizontal: 60, vertical: 10 }, 0.625 * 0.8],
    [{ innerWidth: 300, innerHeight: 100, horizontal: 0, vertical: 50 }, 0.625 * 0.5],
    // never below a tenth of the base
    [{ innerWidth: 100, innerHeight: 100, horizontal: 99, vertical: 0 }, 0.625 * 0.1],
  ])('%o -> %s', (box, expected) => {
    const got = computeScale(0.625, box);
    if (expected === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(expected, 10);
  });
});

describe('log location', () => {
  it.each([
    ['log@app://localhost/a.js:1:2\nplay@app://localhost/b.js:10:5\nx@y:1:1', 'play@app://localhost/b.js:10:5'],
    ['log@a.js:1:2\n@app://localhost/b.js:3:4', '<anonymous>@app://localhost/b.js:3:4'],
    ['Error\n    at log (a.js:1:2)', '<anonymous>'],
  ])('%s', (stack, expected) => {
    expect(callerLocation(stack, 1)).toBe(expected);
  });
});

describe('page start-up', () => {
  const page = { default: (() => {}) as never };
  type Case = [string, { load: () => Promise<unknown>; skin: () => Promise<void>; mount: () => Promise<void> }, string[]];
  const ok = () => Promise.resolve();
  it.each<Case>([
    ['loads, mounts and reports ready', { load: async () => page, skin: ok, mount: ok }, ['mount', 'ready']],
    [
      'a failed skin only warns',
      { load: async () => page, skin: () => Promise.reject('brak'), mount: ok },
      ['warn: nie mogę wczytać skórki: brak', 'mount', 'ready'],
    ],
    [
      'a page module that fails to load shows why, and is never reported ready',
      { load: () => Promise.reject(new TypeError('Importing a module script failed.')), skin: ok, mount: ok },
      ['error: nie mogę wczytać strony okna lyrics: TypeError: Importing a module script failed.', 'fail'],
    ],
    [
      'a page that throws while mounting shows why',
      { load: async () => page, skin: ok, mount: () => Promise.reject(new Error('x')) },
      ['mount', 'error: nie mogę uruchomić strony okna lyrics: Error: x', 'fail'],
    ],
  ])('%s', async (_, c, expected) => {
    const seen: string[] = [];
    const shown: string[] = [];
    const up = await startPage({
      label: 'lyrics',
      load: c.load as () => Promise<PageModule>,
      skin: c.skin,
      mount: () => (seen.push('mount'), c.mount()),
      ready: () => seen.push('ready'),
      fail: (text) => (seen.push('fail'), shown.push(text)),
      log: (level, text) => seen.push(`${level}: ${text}`),
    });
    expect(seen).toEqual(expected);
    expect(up).toBe(expected.includes('ready'));
    expect(shown).toEqual(up ? [] : [failureText('lyrics')]);
    if (!up) expect(shown[0]).toContain('„lyrics”');
  });
});
