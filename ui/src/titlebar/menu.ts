// The program menu behind the mark button of the main window's title bar: the
// About and options windows, the Windows submenu and exit. It is built afresh on
// every click, so its texts and check marks are those of that moment.
import { log as frameLog, type Level } from '../frame/log';
import { language, type Dictionary } from '../i18n';
import { currentWindow, emit, invoke, popupMenu, type MenuItem, type Position } from '../shell';
import { toggleScreen } from '../tube/controller.svelte';

/** An add-on's entry of the Windows submenu. */
export interface MenuContribution {
  id: string;
  text: string;
  checked: boolean;
  action: () => unknown;
}

/** A front-end module of an add-on that may offer a Windows entry. */
export interface AddonMenuModule {
  menuItem?: () => MenuContribution | null | undefined | Promise<MenuContribution | null | undefined>;
}

export interface MenuDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  emit(name: string, payload?: unknown): Promise<void>;
  popup(items: MenuItem[], at: Position): Promise<string | null>;
  /** The add-on modules, each loaded on demand. */
  addons: readonly (() => Promise<AddonMenuModule>)[];
  toggleScreen(): unknown;
  text(): Dictionary;
  log(level: Level, text: string): void;
}

export const VISIBILITY_QUERIES = [
  'playlist_visible',
  'library_visible',
  'tube_visible',
  'eq_visible',
  'turntable_visible',
  'lyrics_visible',
] as const;

export interface ProgramMenu {
  items: MenuItem[];
  actions: Map<string, () => unknown>;
}

/** The menu as it stands now: visibility, add-on entries and texts of this moment. */
export async function buildProgramMenu(d: MenuDeps): Promise<ProgramMenu> {
  const shown = await Promise.all(
    VISIBILITY_QUERIES.map((q) =>
      d.invoke(q).then(
        (v) => v === true,
        () => false,
      ),
    ),
  );
  // A module that cannot be loaded fails the menu; an entry that fails is only left out.
  const modules = await Promise.all(d.addons.map((load) => load()));
  const contributions: MenuContribution[] = [];
  for (const m of modules) {
    try {
      const c = await m.menuItem?.();
      if (c) contributions.push(c);
    } catch {
      // this add-on offers nothing now
    }
  }

  const t = d.text();
  const actions = new Map<string, () => unknown>();
  const item = (id: string, text: string, action: () => unknown, checked?: boolean): MenuItem => {
    actions.set(id, action);
    return checked === undefined ? { id, text } : { id, text, checked };
  };
  const [playlist, library, tube, eq, turntable, lyrics] = shown;
  // The main window lights its PL and EQ buttons from these two events.
  const toggleTelling = (cmd: string, event: string) => async () =>
    d.emit(event, (await d.invoke(cmd)) === true);
  const windows: MenuItem[] = [
    item('window:playlist', t.playlist.title, toggleTelling('playlist_toggle', 'playlist:visible'), playlist),
    item('window:library', t.library.title, () => d.invoke('library_toggle'), library),
    item('window:tube', t.screen.title, () => d.toggleScreen(), tube),
    item('window:equalizer', t.eq.title, toggleTelling('eq_toggle', 'eq:visible'), eq),
    item('window:turntable', t.turntable.title, () => d.invoke('turntable_toggle'), turntable),
    item('window:lyrics', t.lyrics.title, () => d.invoke('lyrics_toggle'), lyrics),
    ...contributions.map((c) => item(`addon:${c.id}`, c.text, c.action, c.checked === true)),
  ];
  const items: MenuItem[] = [
    item('about', 'Quelp', () => d.invoke('show_about')),
    { separator: true },
    item('options', t.window.options, () => d.invoke('options_show')),
    item('skins', t.window.skins, () => d.invoke('options_show', { tab: 'skin' })),
    item('visuals', t.window.visuals, () => d.invoke('options_show', { tab: 'visuals' })),
    item('addons', t.window.addons, () => d.invoke('options_show', { tab: 'addons' })),
    { id: 'windows', text: t.window.windows, items: windows },
    { separator: true },
    item('exit', t.window.exit, () => d.invoke('quit')),
  ];
  return { items, actions };
}

/**
 * Builds the menu, pops it up in this window at the point `at` answers and runs
 * the chosen entry. Its commands are not awaited: their failures reach the page's
 * handler of unhandled rejections.
 */
export async function openProgramMenu(at: () => Promise<Position>, d: MenuDeps = shellDeps): Promise<void> {
  try {
    const menu = await buildProgramMenu(d);
    const chosen = await d.popup(menu.items, await at());
    if (chosen !== null) void menu.actions.get(chosen)?.();
  } catch (e) {
    d.log('error', `nie mogę otworzyć menu: ${e}`);
  }
}

/** The bottom-left corner of `el` from the window's top-left corner, physical pixels. */
export async function belowLeft(el: Element): Promise<Position> {
  const r = el.getBoundingClientRect();
  const scale = await currentWindow.scaleFactor();
  return { x: Math.round(r.left * scale), y: Math.round(r.bottom * scale) };
}

const shellDeps: MenuDeps = {
  invoke,
  emit,
  popup: popupMenu,
  addons: [() => import('../pages/deconstruct/menu')],
  toggleScreen: () => toggleScreen(),
  text: () => language.t,
  log: frameLog,
};
