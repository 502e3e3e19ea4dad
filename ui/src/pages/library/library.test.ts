import { describe, expect, it } from 'vitest';
import { flatten, LibraryPage, LibraryStore, totals, type LibraryDeps, type LibraryView, type NodeView } from './store.svelte';

const node = (id: number, songs: number, children: NodeView[] = [], name = `Lista ${id}`): NodeView => ({
  id,
  name,
  songs,
  children,
});

// A small library back end: lists with ids in creation order, as the real one.
function backend(initial: NodeView[], active: number | null = null) {
  let nodes = structuredClone(initial);
  let next = Math.max(0, ...flatten(nodes).map((r) => r.node.id)) + 1;
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const logs: string[] = [];
  const emitted: Array<[string, unknown]> = [];
  const listeners = new Map<string, (p: unknown) => void>();
  const find = (id: unknown) => flatten(nodes).find((r) => r.node.id === id)?.node;
  const view = (): LibraryView => ({ nodes: structuredClone(nodes), active });
  const handlers: Record<string, (a: Record<string, unknown>) => unknown> = {
    library_view: () => view(),
    library_create: (a) => {
      const n = node(next++, 0);
      if (a.name) n.name = a.name as string;
      const parent = a.parent === null ? null : find(a.parent);
      (parent ? parent.children : nodes).push(n);
      return view();
    },
    library_rename: (a) => {
      find(a.id)!.name = a.name as string;
      return view();
    },
    library_remove: (a) => {
      const drop = (list: NodeView[]): NodeView[] =>
        list.filter((n) => n.id !== a.id).map((n) => ({ ...n, children: drop(n.children) }));
      nodes = drop(nodes);
      return view();
    },
    library_activate: (a) => {
      active = a.id as number;
      return view();
    },
    library_toggle: () => false,
  };
  const deps: LibraryDeps = {
    inShell: true,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      const h = handlers[cmd];
      if (!h) throw `polecenie ${cmd} nie jest dostępne w tej wersji programu`;
      return h(args ?? {}) as T;
    },
    listen: <T>(name: string, h: (p: T) => void) => {
      listeners.set(name, h as (p: unknown) => void);
      return () => listeners.delete(name);
    },
    emit: async (name, payload) => void emitted.push([name, payload]),
    log: (level, text) => void logs.push(`${level}: ${text}`),
  };
  return { deps, calls, logs, emitted, handlers, listeners, sent: () => calls.map(([c]) => c) };
}

async function page(initial: NodeView[]) {
  const b = backend(initial);
  const store = new LibraryStore(b.deps);
  const p = new LibraryPage(store, b.deps);
  await store.start();
  return { b, store, p };
}

const key = (k: string, shiftKey = false, inTextField = false) => ({ key: k, shiftKey, inTextField });
const tick = () => new Promise((r) => setTimeout(r));

const tree = [node(1, 2, [node(2, 3, [node(3, 4)]), node(4, 0)]), node(5, 0)];

describe('tree', () => {
  it('flattens in pre-order with levels and sums subtrees', () => {
    expect(flatten(tree).map((r) => [r.node.id, r.level])).toEqual([
      [1, 1],
      [2, 2],
      [3, 3],
      [4, 2],
      [5, 1],
    ]);
    expect([...totals(tree)].sort(([a], [b]) => a - b)).toEqual([
      [1, 9],
      [2, 7],
      [3, 4],
      [4, 0],
      [5, 0],
    ]);
  });
});

describe('LibraryStore', () => {
  it('create answers the id that appeared, null on failure', async () => {
    const { b, store } = await page(tree);
    expect(await store.create(2)).toBe(6);
    expect(b.calls.at(-1)).toEqual(['library_create', { parent: 2, name: '' }]);
    b.handlers.library_create = () => {
      throw 'zbiór list jest niedostępny';
    };
    expect(await store.create(null)).toBeNull();
    expect(b.logs.at(-1)).toBe('error: library_create nie powiodło się: zbiór list jest niedostępny');
    b.handlers.library_create = () => ({ nodes: store.nodes, active: null });
    expect(await store.create(null)).toBeNull();
  });

  it('a refused activation keeps the list and says why until a command succeeds', async () => {
    const { b, store } = await page(tree);
    const refusal = 'stan zająłby ponad 128 MB — usuń część list albo kolejki';
    const activate = b.handlers.library_activate;
    b.handlers.library_activate = () => {
      throw refusal;
    };
    expect(await store.activate(5)).toBe(false);
    expect(store.active).not.toBe(5);
    expect(store.error).toBe(refusal);
    // The next command that works clears it.
    b.handlers.library_activate = activate;
    expect(await store.activate(4)).toBe(true);
    expect(store.active).toBe(4);
    expect(store.error).toBeNull();
  });

  it('starts once and refreshes on every queue change', async () => {
    const { b, store } = await page(tree);
    await store.start();
    expect(b.sent()).toEqual(['library_view']);
    b.listeners.get('playlist:changed')!({ entries: [], current: null });
    await tick();
    expect(b.sent()).toEqual(['library_view', 'library_view']);
    b.listeners.get('library:changed')!({ nodes: [node(9, 1)], active: 9 });
    expect(store.nodes.map((n) => n.id)).toEqual([9]);
    expect(store.active).toBe(9);
  });
});

describe('LibraryPage', () => {
  it('Insert creates "Lista N", selects it and opens its rename', async () => {
    const { p, b } = await page(tree);
    expect(p.key(key('Insert'))).toBe(true);
    await tick();
    expect(p.selected).toBe(6);
    expect(p.editing).toEqual({ id: 6, text: 'Lista 6' });
    // Escape keeps the given name; nothing is sent.
    p.key(key('Escape', false, true));
    expect(p.editing).toBeNull();
    expect(b.sent().includes('library_rename')).toBe(false);
  });

  it.each([
    [1, 1],
    [2, 2],
    [3, null],
  ])('Shift+Insert under the list %i makes a list with parent %s', async (selected, parent) => {
    const { p, b } = await page(tree);
    p.selected = selected;
    expect(p.canSublist).toBe(parent !== null);
    p.key(key('Insert', true));
    await tick();
    expect(b.calls.find(([c]) => c === 'library_create')).toEqual(['library_create', { parent, name: '' }]);
  });

  it.each([
    ['  Nowa  ', 'Nowa'],
    ['Lista 1', null],
    ['   ', null],
    ['', null],
    ['<b>ב</b>'.repeat(2), '<b>ב</b><b>ב</b>'],
  ])('rename %j sends %j', async (text, sent) => {
    const { p, b } = await page(tree);
    p.selected = 1;
    p.key(key('F2'));
    expect(p.editing).toEqual({ id: 1, text: 'Lista 1' });
    p.editing!.text = text;
    await p.commitRename();
    expect(p.editing).toBeNull();
    const rename = b.calls.find(([c]) => c === 'library_rename');
    expect(rename ? rename[1] : null).toEqual(sent === null ? null : { id: 1, name: sent });
  });

  it('a click selects and activates; a click in the edited field only selects', async () => {
    const { p, b } = await page(tree);
    await p.click(5);
    expect(p.selected).toBe(5);
    expect(b.calls.at(-1)).toEqual(['library_activate', { id: 5 }]);
    p.startRename();
    await p.click(5);
    expect(b.sent().filter((c) => c === 'library_activate').length).toBe(1);
    // Another row ends the edit first (committing it), then activates.
    p.editing!.text = 'Inna';
    await p.click(1);
    expect(b.sent().slice(-2)).toEqual(['library_rename', 'library_activate']);
    expect(p.selected).toBe(1);
  });

  it('Delete asks, naming sub-lists; the answer removes; a removed selection is cleared', async () => {
    const { p, b, store } = await page(tree);
    p.selected = 1;
    p.key(key('Delete'));
    expect(p.confirm).toBe(1);
    expect(p.confirmRow?.node.children.length).toBeGreaterThan(0);
    await p.confirmRemove();
    expect(b.calls.at(-1)).toEqual(['library_remove', { id: 1 }]);
    expect(p.confirm).toBeNull();
    expect(p.selected).toBeNull();
    expect(store.nodes.map((n) => n.id)).toEqual([5]);
  });

  it('Escape closes the first open thing in order, last the window', async () => {
    const { p, b } = await page(tree);
    p.linkOpen = true;
    p.keyOpen = true;
    p.selected = 5;
    p.askRemove();
    p.startRename();
    const states = () => [p.linkOpen, p.keyOpen, p.editing !== null, p.confirm !== null];
    const seen = [];
    for (let i = 0; i < 4; i++) {
      expect(p.key(key('Escape'))).toBe(true);
      seen.push(states());
    }
    expect(seen).toEqual([
      [false, true, true, true],
      [false, false, true, true],
      [false, false, false, true],
      [false, false, false, false],
    ]);
    expect(b.sent().includes('library_toggle')).toBe(false);
    p.key(key('Escape'));
    await tick();
    expect(b.emitted).toEqual([['library:visible', false]]);
  });

  it('F2, Delete and Insert do nothing on the YouTube tab or in a text field', async () => {
    const { p, b } = await page(tree);
    p.selected = 1;
    p.tab = 'youtube';
    for (const k of ['F2', 'Delete', 'Insert']) expect(p.key(key(k))).toBe(false);
    p.tab = 'local';
    for (const k of ['F2', 'Delete', 'Insert']) expect(p.key(key(k, false, true))).toBe(false);
    expect(b.sent()).toEqual(['library_view']);
  });
});
