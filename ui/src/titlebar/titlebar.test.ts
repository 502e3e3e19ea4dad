import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UI_TEXT, type Dictionary } from '../i18n';
import type { MenuItem, Position, Rect } from '../shell';
import { WindowDrag } from './drag';
import { buildProgramMenu, openProgramMenu, type AddonMenuModule, type MenuDeps } from './menu';
import { SecondaryPage, type LifecycleDeps, type SecondaryOptions } from './secondary';
import { keepBeside, NEIGHBOURS, snapRect, snapWindow, workAreaFor, type SnapDeps } from './snap';

const rect = (x: number, y: number, width: number, height: number): Rect => ({ x, y, width, height });

describe('snapRect', () => {
  // The neighbour: 500 x 195 at (100, 100); right edge 600, bottom edge 295.
  const main = rect(100, 100, 500, 195);
  it.each([
    ['15 px below, 10 px right: flush below, left edges aligned', rect(110, 310, 500, 300), { x: 100, y: 295, held: true }],
    ['20 px below is still near', rect(300, 315, 200, 100), { x: 300, y: 295, held: true }],
    ['21 px below is not', rect(300, 316, 200, 100), { x: 300, y: 316, held: false }],
    ['bottom edge 12 px above the top: flush above', rect(250, 0, 200, 88), { x: 250, y: 12, held: true }],
    ['left edge 8 px right of its right edge: flush right, tops aligned', rect(608, 112, 300, 300), { x: 600, y: 100, held: true }],
    ['right edge 5 px left of its left edge: flush left', rect(-205, 160, 300, 100), { x: -200, y: 160, held: true }],
    // parallel right edges within 20 px are aligned too
    ['below, right edges 14 px apart: right edges aligned', rect(386, 300, 200, 100), { x: 400, y: 295, held: true }],
    // the spans must overlap (with 20 px slack) for an edge to count
    ['beside, 21 px right of its right edge', rect(621, 295, 200, 100), { x: 621, y: 295, held: false }],
    ['beside but 21 px below the bottom', rect(600, 316, 200, 100), { x: 600, y: 316, held: false }],
    ['already flush below: unchanged and held', rect(100, 295, 500, 300), { x: 100, y: 295, held: true }],
    ['far away', rect(1200, 700, 300, 200), { x: 1200, y: 700, held: false }],
    // horizontal overlap without a near edge clears held, a near side sets it again
    ['overlapping sideways, right edge near its left edge', rect(-190, 150, 300, 100), { x: -200, y: 150, held: true }],
  ])('%s', (_name, e, expected) => {
    expect(snapRect(e, main)).toEqual(expected);
  });
});

describe('keepBeside', () => {
  // A 1280 x 800 work area; the neighbour touches its bottom and its right edge.
  const work = rect(0, 0, 1280, 800);
  const t = rect(780, 605, 500, 195);
  const size = { width: 500, height: 300 };
  it.each([
    // it must act: the snapped place leaves the work area across the neighbour's edge
    ['flush below, off the bottom: flush above', { x: 780, y: 800 }, size, { x: 780, y: 305 }],
    ['flush right, off the right edge: flush left', { x: 1280, y: 605 }, { width: 300, height: 195 }, { x: 480, y: 605 }],
    // it must leave alone: a place on the work area, and an other side that does not fit
    ['flush above, on the work area: unchanged', { x: 780, y: 305 }, size, { x: 780, y: 305 }],
    ['flush below, but too tall for above: unchanged', { x: 780, y: 800 }, { width: 500, height: 700 }, { x: 780, y: 800 }],
    ['off the bottom, not flush against it: unchanged', { x: 780, y: 790 }, size, { x: 780, y: 790 }],
    ['flush above, off the right edge but not beside it: unchanged', { x: 1000, y: 305 }, size, { x: 1000, y: 305 }],
  ])('%s', (_name, p, s, expected) => {
    expect(keepBeside(p, s, t, work)).toEqual(expected);
  });

  it('takes the work area that overlaps the window most, the later of equal ones', () => {
    const left = { full: rect(0, 0, 1000, 800), work: rect(0, 0, 1000, 780), scale: 1 };
    const right = { full: rect(1000, 0, 1000, 800), work: rect(1000, 0, 1000, 780), scale: 1 };
    expect(workAreaFor(rect(900, 100, 300, 100), [left, right])).toEqual(right.work);
    expect(workAreaFor(rect(700, 100, 400, 100), [left, right])).toEqual(left.work);
    expect(workAreaFor(rect(850, 100, 300, 100), [left, right])).toEqual(right.work);
    expect(workAreaFor(rect(0, 900, 300, 100), [left, right])).toEqual(right.work);
    expect(workAreaFor(rect(0, 0, 10, 10), [])).toBeNull();
  });
});

// A desktop of windows by label for the snapping watcher.
function snapDesktop(
  windows: Record<string, Rect & { visible?: boolean }>,
  own: { width: number; height: number },
  work: Rect = rect(0, 0, 1920, 1080),
) {
  let moved: ((p: Position) => void) | null = null;
  let ended: (() => void) | null = null;
  const moves: Position[] = [];
  const logs: string[] = [];
  // `at`: where the window is (the last move event or request, unless a test moves it).
  const state = { dragging: true, focused: true, failing: null as string | null, setCalls: 0, at: { x: 0, y: 0 } };
  const fails = (what: string) => {
    if (state.failing === what) throw `${what} zawiodło`;
  };
  const deps: SnapDeps = {
    inShell: true,
    onMoved: (h) => {
      moved = h;
      return () => (moved = null);
    },
    dragging: () => state.dragging,
    onDragEnd: (h) => {
      ended = h;
      return () => (ended = null);
    },
    isFocused: async () => state.focused,
    outerPosition: async () => state.at,
    outerSize: async () => own,
    exists: async (l) => l in windows,
    isVisible: async (l) => windows[l]?.visible !== false,
    outerRect: async (l) => {
      fails('outerRect');
      const { x, y, width, height } = windows[l];
      return { x, y, width, height };
    },
    setPosition: async (x, y) => {
      state.setCalls++;
      fails('setPosition');
      moves.push({ x, y });
      state.at = { x, y };
    },
    monitors: async () => {
      fails('monitors');
      return [{ full: work, work, scale: 1 }];
    },
    log: (level, text) => logs.push(`${level}: ${text}`),
  };
  return {
    deps,
    state,
    moves,
    logs,
    move: (x: number, y: number) => {
      state.at = { x, y };
      moved?.({ x, y });
    },
    release: async () => {
      state.dragging = false;
      await ended?.();
    },
    listening: () => moved !== null || ended !== null,
  };
}

describe('snapWindow', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const main = rect(100, 100, 500, 195);

  it('snaps 110 ms after the last move of a drag, to the position of that move', async () => {
    const d = snapDesktop({ main }, { width: 500, height: 300 });
    snapWindow(NEIGHBOURS.playlist, d.deps);
    d.move(400, 600);
    await vi.advanceTimersByTimeAsync(100);
    d.move(110, 310);
    await vi.advanceTimersByTimeAsync(100);
    expect(d.moves).toEqual([]);
    await vi.advanceTimersByTimeAsync(20);
    expect(d.moves).toEqual([{ x: 100, y: 295 }]);
  });

  // Beside main (right edge 600) and the library (left edge 920): both pull the
  // 300 px window 10 px, to (600, 100) and (620, 100).
  const tie = { main, library: rect(920, 100, 200, 200) };
  it.each([
    ['equal distances: the one listed first wins', tie, ['main', 'library'], rect(610, 100, 300, 200), [{ x: 600, y: 100 }]],
    ['equal distances, the other order', tie, ['library', 'main'], rect(610, 100, 300, 200), [{ x: 620, y: 100 }]],
    [
      'a strictly closer later neighbour wins',
      { main, library: rect(700, 308, 300, 200) },
      ['main', 'library'],
      rect(403, 310, 300, 200),
      [{ x: 400, y: 308 }],
    ],
    [
      'flush against one neighbour: stays, although another would pull it',
      { main, library: rect(700, 300, 300, 200) },
      ['library', 'main'],
      rect(400, 295, 300, 200),
      [],
    ],
    [
      'hidden and missing neighbours are skipped',
      { main: { ...main, visible: false }, library: rect(700, 600, 300, 200) },
      ['tube', 'main', 'library'],
      rect(110, 310, 500, 300),
      [],
    ],
  ])('%s', async (_name, windows, list, own, expected) => {
    const d = snapDesktop(windows, { width: own.width, height: own.height });
    snapWindow(list, d.deps);
    d.move(own.x, own.y);
    await vi.advanceTimersByTimeAsync(200);
    expect(d.moves).toEqual(expected);
  });

  it.each([
    ['not focused', { focused: false, dragging: true }],
    ['no title-bar drag', { focused: true, dragging: false }],
  ])('does not snap when %s', async (_name, s) => {
    const d = snapDesktop({ main }, { width: 500, height: 300 });
    Object.assign(d.state, s);
    snapWindow(['main'], d.deps);
    d.move(110, 310);
    await vi.advanceTimersByTimeAsync(500);
    expect(d.moves).toEqual([]);
  });

  it.each([
    ['outerRect', 'error: przyciąganie okna nie powiodło się: outerRect zawiodło'],
    ['setPosition', 'error: przyciąganie okna nie powiodło się: setPosition zawiodło'],
  ])('a failing %s ends the snap with an error logged', async (what, logged) => {
    const d = snapDesktop({ main }, { width: 500, height: 300 });
    d.state.failing = what;
    snapWindow(['main'], d.deps);
    d.move(110, 310);
    await vi.advanceTimersByTimeAsync(200);
    expect(d.logs).toEqual([logged]);
    // the watcher still works afterwards
    d.state.failing = null;
    d.move(110, 310);
    await vi.advanceTimersByTimeAsync(200);
    expect(d.moves).toEqual([{ x: 100, y: 295 }]);
  });

  // The neighbour at the bottom of a 1280 x 800 work area.
  const low = rect(100, 605, 500, 195);
  it.each([
    ['dropped 12 px below a neighbour at the bottom: flush above it', rect(100, 812, 500, 300), [{ x: 100, y: 305 }]],
    ['dropped 12 px above it: flush above, as before', rect(100, 293, 500, 300), [{ x: 100, y: 305 }]],
  ])('%s', async (_name, own, expected) => {
    const d = snapDesktop({ main: low }, { width: own.width, height: own.height }, rect(0, 0, 1280, 800));
    snapWindow(['main'], d.deps);
    d.move(own.x, own.y);
    await vi.advanceTimersByTimeAsync(200);
    expect(d.moves).toEqual(expected);
  });

  it('without the monitors a window still snaps, flush where the neighbour pulls it', async () => {
    const d = snapDesktop({ main: low }, { width: 500, height: 300 }, rect(0, 0, 1280, 800));
    d.state.failing = 'monitors';
    snapWindow(['main'], d.deps);
    d.move(100, 812);
    await vi.advanceTimersByTimeAsync(200);
    expect(d.moves).toEqual([{ x: 100, y: 800 }]);
    expect(d.logs).toEqual([]);
  });

  it('snaps once more at the release, for a window that gets the focus only then', async () => {
    const d = snapDesktop({ main }, { width: 500, height: 300 });
    d.state.focused = false;
    snapWindow(['main'], d.deps);
    d.move(110, 310);
    await vi.advanceTimersByTimeAsync(300);
    expect(d.moves).toEqual([]);
    d.state.focused = true;
    d.release();
    await vi.advanceTimersByTimeAsync(200);
    expect(d.moves).toEqual([{ x: 100, y: 295 }]);
  });

  it('snaps at the release from where the window is by then, not from the last move', async () => {
    const d = snapDesktop({ main }, { width: 500, height: 300 });
    snapWindow(['main'], d.deps);
    d.move(110, 310); // flush below main once snapped
    d.state.at = { x: 110, y: 900 }; // where the window manager left it, without a move event
    const released = d.release();
    await vi.advanceTimersByTimeAsync(300);
    await released;
    expect(d.moves).toEqual([]);
  });

  it('the release waits for a snap still running, then snaps from the place it gave', async () => {
    const d = snapDesktop({ main }, { width: 500, height: 300 });
    let answer!: () => void;
    d.deps.isFocused = () => new Promise((r) => (answer = () => r(true)));
    snapWindow(['main'], d.deps);
    d.move(110, 310);
    await vi.advanceTimersByTimeAsync(120); // the move's snap asks for the focus
    let ended = false;
    const released = d.release().then(() => (ended = true));
    await vi.advanceTimersByTimeAsync(300);
    expect(ended).toBe(false);
    answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(d.moves).toEqual([{ x: 100, y: 295 }]);
    answer(); // the release's own snap: already flush, nothing moves
    await released;
    expect(d.moves).toEqual([{ x: 100, y: 295 }]);
  });

  it('a press on the bar that moves nothing snaps nothing at its release', async () => {
    const d = snapDesktop({ main }, { width: 500, height: 300 });
    d.state.focused = false;
    snapWindow(['main'], d.deps);
    d.move(110, 310);
    d.release();
    await vi.advanceTimersByTimeAsync(300);
    d.state.dragging = true;
    d.state.focused = true;
    d.release();
    await vi.advanceTimersByTimeAsync(300);
    // the first release's snap found the window unfocused; the second drag moved nothing
    expect(d.moves).toEqual([]);
  });

  it('the stop function cancels a pending snap and stops listening', async () => {
    const d = snapDesktop({ main }, { width: 500, height: 300 });
    const stop = snapWindow(['main'], d.deps);
    d.move(110, 310);
    stop();
    await vi.advanceTimersByTimeAsync(500);
    expect(d.moves).toEqual([]);
    expect(d.listening()).toBe(false);
  });

  it('runs one snap at a time: a timer firing while one runs passes', async () => {
    const d = snapDesktop({ main }, { width: 500, height: 300 });
    let release!: () => void;
    d.deps.isFocused = () => new Promise((r) => (release = () => r(true)));
    snapWindow(['main'], d.deps);
    d.move(110, 310);
    await vi.advanceTimersByTimeAsync(120);
    d.move(120, 320);
    await vi.advanceTimersByTimeAsync(120);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(d.moves).toEqual([{ x: 100, y: 295 }]);
  });
});

// A back end answering the menu's commands, with a record of what was sent.
function menuBackend(opts: {
  visible?: Partial<Record<string, boolean | 'fails'>>;
  addons?: (() => Promise<AddonMenuModule>)[];
  chosen?: string | null;
  text?: Dictionary;
  popupFails?: boolean;
  toggled?: unknown;
}) {
  const sent: string[] = [];
  const emitted: string[] = [];
  const logs: string[] = [];
  let shown: { items: MenuItem[]; at: Position } | null = null;
  let screenToggles = 0;
  const deps: MenuDeps = {
    invoke: async (cmd, args) => {
      if (cmd.endsWith('_visible')) {
        const v = opts.visible?.[cmd];
        if (v === 'fails') throw `${cmd} zawiodło`;
        return v ?? false;
      }
      sent.push(args ? `${cmd} ${JSON.stringify(args)}` : cmd);
      return cmd.endsWith('_toggle') ? (opts.toggled ?? null) : null;
    },
    emit: async (name, payload) => {
      emitted.push(`${name} ${JSON.stringify(payload)}`);
    },
    popup: async (items, at) => {
      if (opts.popupFails) throw 'brak menu';
      shown = { items, at };
      return opts.chosen ?? null;
    },
    addons: opts.addons ?? [async () => ({ menuItem: async () => null })],
    toggleScreen: () => screenToggles++,
    text: () => opts.text ?? UI_TEXT.pl,
    log: (level, text) => logs.push(`${level}: ${text}`),
  };
  return { deps, sent, emitted, logs, shown: () => shown, screenToggles: () => screenToggles };
}

const submenu = (items: MenuItem[]) => items.find((i) => i.id === 'windows')?.items ?? [];

describe('program menu', () => {
  it('lists the windows in order, checked as the visibility queries answered', async () => {
    const b = menuBackend({ visible: { playlist_visible: true, tube_visible: true, lyrics_visible: 'fails' } });
    const { items } = await buildProgramMenu(b.deps);
    expect(items.map((i) => (i.separator ? '---' : i.text))).toEqual([
      'Quelp', '---', 'Opcje', 'Skórki', 'Wizualizacje', 'Dodatki', 'Okna', '---', 'Zamknij program',
    ]);
    expect(submenu(items).map((i) => [i.text, i.checked])).toEqual([
      ['PLAYLIST', true],
      ['PLAYLISTS', false],
      ['EKRAN', true],
      ['KOREKTOR', false],
      ['GRAMOFON', false],
      ['TEKST', false], // a failed query counts as hidden
    ]);
  });

  it('takes the texts of the language at the time it opens', async () => {
    const { items } = await buildProgramMenu(menuBackend({ text: UI_TEXT.en }).deps);
    expect(items.filter((i) => !i.separator).map((i) => i.text)).toEqual([
      'Quelp', 'Options', 'Skins', 'Visualisations', 'Add-ons', 'Windows', 'Exit',
    ]);
  });

  it.each([
    ['about', ['show_about']],
    ['options', ['options_show']],
    ['skins', ['options_show {"tab":"skin"}']],
    ['visuals', ['options_show {"tab":"visuals"}']],
    ['addons', ['options_show {"tab":"addons"}']],
    ['exit', ['quit']],
    ['window:playlist', ['playlist_toggle']],
    ['window:library', ['library_toggle']],
    ['window:equalizer', ['eq_toggle']],
    ['window:turntable', ['turntable_toggle']],
    ['window:lyrics', ['lyrics_toggle']],
    ['window:tube', []],
  ])('choosing %s sends %j', async (id, expected) => {
    const b = menuBackend({ chosen: id });
    await openProgramMenu(async () => ({ x: 0, y: 0 }), b.deps);
    expect(b.sent).toEqual(expected);
    expect(b.screenToggles()).toBe(id === 'window:tube' ? 1 : 0);
    expect(b.logs).toEqual([]);
  });

  it.each([
    ['window:playlist', true, 'playlist:visible true'],
    ['window:equalizer', false, 'eq:visible false'],
    ['window:equalizer', 'odd', 'eq:visible false'],
  ])('choosing %s tells the main window what the toggle answered (%j)', async (id, answer, event) => {
    const b = menuBackend({ chosen: id, toggled: answer });
    await openProgramMenu(async () => ({ x: 0, y: 0 }), b.deps);
    await vi.waitFor(() => expect(b.emitted).toEqual([event]));
  });

  it('pops up at the given point and does nothing when closed without a choice', async () => {
    const b = menuBackend({ chosen: null });
    await openProgramMenu(async () => ({ x: 163, y: 154 }), b.deps);
    expect(b.shown()?.at).toEqual({ x: 163, y: 154 });
    expect(b.sent).toEqual([]);
  });

  it('adds the entries add-ons offer and leaves out those that fail or offer none', async () => {
    let toggled = 0;
    const b = menuBackend({
      chosen: 'addon:deconstruct',
      addons: [
        async () => ({ menuItem: async () => null }),
        async () => ({ menuItem: () => Promise.reject('brak dodatku') }),
        async () => ({ menuItem: () => { throw 'zepsuty'; } }),
        async () => ({}),
        async () => ({ menuItem: async () => ({ id: 'deconstruct', text: 'ŚCIEŻKI', checked: true, action: () => toggled++ }) }),
      ],
    });
    await openProgramMenu(async () => ({ x: 0, y: 0 }), b.deps);
    const windows = submenu(b.shown()!.items);
    expect(windows).toHaveLength(7);
    expect(windows[6]).toEqual({ id: 'addon:deconstruct', text: 'ŚCIEŻKI', checked: true });
    expect(toggled).toBe(1);
    expect(b.logs).toEqual([]);
  });

  it('the shipped stem-separation module offers no entry: six windows', async () => {
    const b = menuBackend({ addons: [() => import('../pages/deconstruct/menu')] });
    await openProgramMenu(async () => ({ x: 0, y: 0 }), b.deps);
    expect(submenu(b.shown()!.items)).toHaveLength(6);
    expect(b.logs).toEqual([]);
  });

  it.each([
    ['an add-on module that cannot be loaded', { addons: [() => Promise.reject('nie ma modułu')] }, 'nie ma modułu'],
    ['a failing pop-up', { popupFails: true }, 'brak menu'],
  ])('%s fails the menu with an error logged', async (_name, opts, error) => {
    const b = menuBackend({ ...opts, chosen: 'exit' });
    await openProgramMenu(async () => ({ x: 0, y: 0 }), b.deps);
    expect(b.sent).toEqual([]);
    expect(b.logs).toEqual([`error: nie mogę otworzyć menu: ${error}`]);
  });
});

describe('title-bar drag', () => {
  function dragBackend(failing: string[] = []) {
    const trace: string[] = [];
    const logs: string[] = [];
    let release: (() => void) | null = null;
    let drag: WindowDrag;
    const fail = (what: string) => {
      if (failing.includes(what)) throw `${what} zawiodło`;
    };
    drag = new WindowDrag({
      inShell: true,
      label: 'playlist',
      invoke: async (cmd, args) => {
        trace.push(`${cmd} ${JSON.stringify(args)} dragging=${drag.dragging}`);
        fail(cmd);
      },
      startDragging: () => {
        trace.push('startDragging');
        fail('startDragging');
        return new Promise<void>((r) => (release = r));
      },
      log: (level, text) => logs.push(`${level}: ${text}`),
    });
    return { drag, trace, logs, release: () => release?.() };
  }

  it('brackets the native drag, which lasts until the button is released', async () => {
    const b = dragBackend();
    const done = b.drag.run();
    await vi.waitFor(() => expect(b.trace).toContain('startDragging'));
    expect(b.drag.dragging).toBe(true);
    b.release();
    await done;
    expect(b.trace).toEqual([
      'window_drag_started {"label":"playlist"} dragging=true',
      'startDragging',
      'window_drag_finished {"label":"playlist"} dragging=false',
    ]);
    expect(b.logs).toEqual([]);
  });

  it.each([
    ['window_drag_started', ['window_drag_started {"label":"playlist"} dragging=true', 'window_drag_finished {"label":"playlist"} dragging=false']],
    ['startDragging', ['window_drag_started {"label":"playlist"} dragging=true', 'startDragging', 'window_drag_finished {"label":"playlist"} dragging=false']],
  ])('a failing %s is logged and the drag still finishes', async (what, trace) => {
    const b = dragBackend([what]);
    await b.drag.run();
    expect(b.trace).toEqual(trace);
    expect(b.logs).toEqual([`error: nie mogę przeciągnąć okna: ${what} zawiodło`]);
    expect(b.drag.dragging).toBe(false);
  });

  it('tells its end listeners, after the mark is cleared, also when the drag fails', async () => {
    const b = dragBackend(['startDragging']);
    const seen: boolean[] = [];
    b.drag.onEnd(() => void seen.push(b.drag.dragging));
    b.drag.onEnd(() => {
      throw 'zepsuty słuchacz';
    });
    await b.drag.run();
    expect(seen).toEqual([false]);
    expect(b.trace.at(-1)).toBe('window_drag_finished {"label":"playlist"} dragging=false');
  });

  it('tells the back end of the end only once its end listeners have settled', async () => {
    const b = dragBackend();
    let settle: (() => void) | null = null;
    b.drag.onEnd(
      () =>
        new Promise<void>((r) => {
          settle = () => {
            b.trace.push('snapped');
            r();
          };
        }),
    );
    const done = b.drag.run();
    await vi.waitFor(() => expect(b.trace).toContain('startDragging'));
    b.release();
    await vi.waitFor(() => expect(settle).not.toBeNull());
    await new Promise((r) => setTimeout(r, 0));
    expect(b.trace.at(-1)).toBe('startDragging');
    settle!();
    await done;
    expect(b.trace.slice(-2)).toEqual(['snapped', 'window_drag_finished {"label":"playlist"} dragging=false']);
  });

  it('a failing window_drag_finished is ignored', async () => {
    const b = dragBackend(['window_drag_finished']);
    const done = b.drag.run();
    await vi.waitFor(() => expect(b.trace).toContain('startDragging'));
    b.release();
    await expect(done).resolves.toBeUndefined();
    expect(b.logs).toEqual([]);
  });
});

describe('secondary page', () => {
  /** A page started on a fake window; `way` hides it one way or another. */
  function page(options: Partial<SecondaryOptions> = {}) {
    const seen: string[] = [];
    const window = {
      escape: null as (() => void) | null,
      request: null as (() => void) | null,
      visible: null as ((v: boolean) => void) | null,
      snapped: [] as readonly string[],
      keys: false,
    };
    const deps: LifecycleDeps = {
      snap: (labels) => ((window.snapped = labels), () => seen.push('unsnap')),
      escapeAndRequest: (escape, request) => ((window.escape = escape), (window.request = request), () => {}),
      request: (request) => ((window.request = request), () => {}),
      keys: () => ((window.keys = true), () => {}),
      visibility: (h) => ((window.visible = h), () => {}),
    };
    const p = new SecondaryPage(
      { label: 'turntable', hide: () => seen.push('hide'), onHide: () => seen.push('release'), onShow: () => seen.push('shown'), ...options },
      deps,
    );
    const stop = p.start(() => seen.push('own teardown'));
    return { p, seen, window, stop };
  }

  it.each([
    ['the close button', (w: ReturnType<typeof page>) => w.p.hide(), ['release', 'hide']],
    ['Escape', (w: ReturnType<typeof page>) => w.window.escape?.(), ['release', 'hide']],
    ["the window manager's close", (w: ReturnType<typeof page>) => w.window.request?.(), ['release', 'hide']],
    ['a hide from elsewhere', (w: ReturnType<typeof page>) => w.window.visible?.(false), ['release']],
    ['being shown again', (w: ReturnType<typeof page>) => w.window.visible?.(true), ['shown']],
  ])('%s: %j', (_way, act, expected) => {
    const w = page();
    act(w);
    expect(w.seen).toEqual(expected);
    expect(w.window.snapped).toBe(NEIGHBOURS.turntable);
  });

  it("leaves Escape to the page's own keys or its own escape, and stops everything it started", () => {
    const listed = page({ keys: () => true });
    expect([listed.window.keys, listed.window.escape, typeof listed.window.request]).toEqual([true, null, 'function']);
    const menu = page({ escape: () => menu.seen.push('menu closed') });
    menu.window.escape?.();
    expect(menu.seen).toEqual(['menu closed']);
    menu.stop();
    expect(menu.seen).toEqual(['menu closed', 'own teardown', 'unsnap']);
    expect(page({ label: 'about' }).window.snapped).toEqual([]); // no neighbours, no snapping
  });
});
