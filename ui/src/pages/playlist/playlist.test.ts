import { describe, expect, it } from 'vitest';
import { UI_TEXT } from '../../i18n/text';
import { QueueStore, type Entry, type View } from '../../queue/store.svelte';
import { formatTotal } from '../../queue/time';
import { emptyStatus } from '../../youtube/store.svelte';
import {
  filterRows,
  parsePaste,
  PlaylistPage,
  progressText,
  rowNumber,
  selectionAfterRemoval,
  sliceOf,
  totalOf,
  type PlaylistDeps,
} from './store.svelte';

const entry = (title: string, duration = 60, source: 'local' | 'youtube' = 'local'): Entry => ({
  path: source === 'youtube' ? `https://www.youtube.com/watch?v=${title}` : `/m/${title}.flac`,
  title,
  duration,
  source,
});

type Handler = (args?: Record<string, unknown>) => unknown;

function setup(entries: Entry[], handlers: Record<string, Handler> = {}) {
  let view: View = { entries, current: null };
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const logs: string[] = [];
  const emitted: Array<[string, unknown]> = [];
  const copied: string[] = [];
  let menuChoice: string | null = null;
  let menuItems: unknown[] = [];
  const base: Record<string, Handler> = {
    playlist_view: () => view,
    playlist_remove: (a) => {
      view = { entries: view.entries.filter((_, i) => i !== a!.index), current: null };
      return view;
    },
    playlist_add: (a) => {
      const paths = a!.paths as string[];
      view = { entries: [...view.entries, ...paths.filter((p) => p.endsWith('.mp3')).map((p) => entry(p))], current: null };
      return view;
    },
    playlist_select: (a) => ({ ...view, current: a!.index as number }),
    ...handlers,
  };
  const deps: PlaylistDeps = {
    inShell: true,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      const h = base[cmd];
      if (!h) throw `polecenie ${cmd} nie jest dostępne w tej wersji programu`;
      return (await h(args)) as T;
    },
    emit: async (name, payload) => void emitted.push([name, payload]),
    log: (level, text) => void logs.push(`${level}: ${text}`),
    openDialog: async () => null,
    popupMenu: async (items) => {
      menuItems = items;
      return menuChoice;
    },
    writeClipboard: async (t) => void copied.push(t),
    text: () => UI_TEXT.pl.playlist,
  };
  const queue = new QueueStore({ inShell: true, invoke: deps.invoke, listen: () => () => {}, log: deps.log });
  const page = new PlaylistPage(queue, deps);
  return {
    page,
    queue,
    calls,
    logs,
    emitted,
    copied,
    deps,
    choose: (id: string | null) => (menuChoice = id),
    items: () => menuItems,
  };
}

describe('filter and total', () => {
  const list = [entry('Alpha', 61), entry('beta', 30.5), entry('ALPHABET', -1), entry('Gamma', NaN)];
  it.each([
    ['', [0, 1, 2, 3], '01:31'],
    ['  alpha ', [0, 2], '01:01'],
    ['ET', [1, 2], '00:30'],
    ['zzz', [], '00:00'],
  ])('%j shows %j with total %s', (filter, indexes, total) => {
    const rows = filterRows(list, filter);
    expect(rows.map((r) => r.index)).toEqual(indexes);
    expect(formatTotal(totalOf(rows))).toBe(total);
  });
});

describe('virtual list', () => {
  it.each([
    // s, o, h, m -> first, end
    [0, 0, 600, 100, 0, 38],
    [0, 0, 600, 10, 0, 10],
    [28 * 50, 0, 600, 10000, 42, 80],
    [28 * 50 + 27, 0, 600, 10000, 42, 80],
    [28 * 50, 56, 600, 10000, 40, 78],
    [28 * 9999, 0, 600, 10000, 9991, 10000],
    [0, 200, 300, 5, 0, 5],
  ])('s=%i o=%i h=%i m=%i -> rows %i..%i', (s, o, h, m, first, end) => {
    const slice = sliceOf(s, o, h, m);
    expect([slice.first, slice.end]).toEqual([first, end]);
    // The paddings keep the scroll height of all rows.
    expect(slice.top + (slice.end - slice.first) * 28 + slice.bottom).toBe(m * 28);
  });

  it('numbers rows with at least two digits', () => {
    expect([rowNumber(0), rowNumber(9), rowNumber(99), rowNumber(9999)]).toEqual(['01.', '10.', '100.', '10000.']);
  });
});

describe('paste', () => {
  it.each([
    ['/a/x.mp3\r\n"/b/y z.mp3"', ['/a/x.mp3', '/b/y z.mp3']],
    ['  /a.mp3  \n\n\r\n', ['/a.mp3']],
    ['""\n"', ['"']],
    ['""x""', ['"x"']],
    ['', []],
    ['<b>x</b>', ['<b>x</b>']],
  ])('%j -> %j', (text, paths) => expect(parsePaste(text)).toEqual(paths));

  it('adds the pasted paths and logs what was added', async () => {
    const s = setup([]);
    expect(s.page.paste('/a/1.mp3\r\n"/a/2.mp3"\n/a/3.txt')).toBe(true);
    await new Promise((r) => setTimeout(r));
    expect(s.calls.at(-1)).toEqual(['playlist_add', { paths: ['/a/1.mp3', '/a/2.mp3', '/a/3.txt'] }]);
    expect(s.logs).toContain('info: dodano do listy: 2 z 3');
    expect(s.page.paste(' \n ')).toBe(false);
  });

  it('warns when a drop added nothing', async () => {
    const s = setup([]);
    s.page.drop('enter', []);
    expect(s.page.dropping).toBe(true);
    s.page.drop('drop', ['/muzyka']);
    expect(s.page.dropping).toBe(false);
    await new Promise((r) => setTimeout(r));
    expect(s.logs).toContain('warn: nie dodano nic z 1 — to nie są pliki dźwiękowe');
  });
});

describe('selection after removal', () => {
  it.each([
    [0, 3, 0],
    [1, 3, 1],
    [2, 3, 1],
    [0, 1, null],
  ])('removing %i of %i selects %s', (i, n, next) => expect(selectionAfterRemoval(i, n)).toBe(next));

  it('Delete on the selected last row selects the new last row', async () => {
    const s = setup([entry('a'), entry('b'), entry('c')]);
    await s.queue.refresh();
    s.page.selected = 2;
    expect(s.page.key({ key: 'Delete', shiftKey: false, inTextField: false })).toBe(true);
    await new Promise((r) => setTimeout(r));
    expect(s.calls.at(-1)).toEqual(['playlist_remove', { index: 2 }]);
    expect(s.page.selected).toBe(1);
    expect(s.queue.entries.map((e) => e.title)).toEqual(['a', 'b']);
  });
});

describe('keys', () => {
  it('Escape closes only the sheet, then hides the window', async () => {
    const s = setup([entry('a')], { tags_read: () => ({ title: 'a' }), playlist_toggle: () => false });
    await s.queue.refresh();
    await s.page.openSheet(0);
    expect(s.page.sheet?.tags.title).toBe('a');
    expect(s.page.key({ key: 'Escape', shiftKey: false, inTextField: true })).toBe(true);
    expect(s.page.sheet).toBeNull();
    expect(s.calls.some(([c]) => c === 'playlist_toggle')).toBe(false);
    s.page.key({ key: 'Escape', shiftKey: false, inTextField: false });
    await new Promise((r) => setTimeout(r));
    expect(s.emitted).toEqual([['playlist:visible', false]]);
  });

  it('ignores Insert, Enter and Delete in a text field', () => {
    const s = setup([entry('a')]);
    s.page.selected = 0;
    for (const key of ['Insert', 'Enter', 'Delete'])
      expect(s.page.key({ key, shiftKey: false, inTextField: true })).toBe(false);
    expect(s.calls).toEqual([]);
  });

  it('Enter plays the selected row', async () => {
    const s = setup([entry('a'), entry('b')]);
    await s.queue.refresh();
    s.page.selected = 1;
    s.page.key({ key: 'Enter', shiftKey: false, inTextField: false });
    await new Promise((r) => setTimeout(r));
    expect(s.calls.at(-1)).toEqual(['playlist_select', { index: 1 }]);
  });

  it('a failed hide is logged', async () => {
    const s = setup([]);
    await s.page.hide();
    expect(s.logs.at(-1)).toBe('error: nie mogę schować listy: polecenie playlist_toggle nie jest dostępne w tej wersji programu');
  });
});

describe('tag sheet', () => {
  it('a YouTube entry opens empty with the local-only message', async () => {
    const s = setup([entry('v1', 10, 'youtube')]);
    await s.queue.refresh();
    await s.page.openSheet(0);
    expect(s.page.sheet?.youtube).toBe(true);
    expect(s.page.message).toBe(UI_TEXT.pl.playlist.tagsOnlyLocal);
    expect(s.calls.some(([c]) => c === 'tags_read')).toBe(false);
  });

  it('a failed save keeps the sheet and shows the error', async () => {
    const s = setup([entry('a')], {
      tags_read: () => ({ artist: 'X', title: 'a', album: '', year: '', genre: '', track: '' }),
      tags_write: () => {
        throw 'nie mogę zapisać pliku: Permission denied';
      },
    });
    await s.queue.refresh();
    await s.page.openSheet(0);
    s.page.sheet!.tags.title = 'Nowy';
    await s.page.saveSheet();
    expect(s.calls.at(-1)).toEqual([
      'tags_write',
      { path: '/m/a.flac', tags: { artist: 'X', title: 'Nowy', album: '', year: '', genre: '', track: '' } },
    ]);
    expect(s.page.sheet).not.toBeNull();
    expect(s.page.message).toBe('nie mogę zapisać pliku: Permission denied');
    expect(s.page.saving).toBe(false);
  });

  it('a failed read leaves the sheet closed', async () => {
    const s = setup([entry('a')]);
    await s.queue.refresh();
    await s.page.openSheet(0);
    expect(s.page.sheet).toBeNull();
    expect(s.logs.at(-1)).toMatch(/^error: nie mogę odczytać znaczników: /);
  });
});

describe('entry menu', () => {
  it('disables reveal for YouTube entries and copies their title', async () => {
    const s = setup([entry('v1', 10, 'youtube')]);
    await s.queue.refresh();
    s.choose('copy-title');
    await s.page.menu(0, { x: 1, y: 2 });
    const reveal = (s.items() as Array<{ id?: string; enabled?: boolean }>).find((i) => i.id === 'reveal');
    expect(reveal?.enabled).toBe(false);
    expect(s.copied).toEqual(['v1']);
    expect(s.logs.at(-1)).toBe('info: skopiowano: v1');
  });
});

describe('YouTube progress', () => {
  const t = UI_TEXT.pl.playlist;
  it.each([
    [{ stage: 'titles', done: 3, total: 12 }, 'POBIERANIE TYTUŁÓW', '3 / 12', 0.25],
    [{ stage: 'tracks', done: 20, total: 12 }, 'POBIERANIE UTWORÓW', '12 / 12', 1],
    [{ stage: 'other', done: 0, total: 0 }, t.youtubeWaiting, t.youtubeWaiting, null],
    [{ stage: 'toString', done: 1, total: 0 }, t.youtubeWaiting, t.youtubeWaiting, null],
  ])('%j', (p, stage, count, value) => {
    expect(progressText({ ...emptyStatus().progress, active: true, ...p }, t)).toEqual({ stage, count, value });
  });
});
