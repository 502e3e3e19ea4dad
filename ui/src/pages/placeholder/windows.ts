// What a secondary window's stand-in page needs until its real page exists: the
// title, whether it maximises, how it closes and which windows it snaps to.
import { own } from '../../frame/own';
import type { Dictionary } from '../../i18n';
import { currentWindow, emit, invoke } from '../../shell';
import { NEIGHBOURS } from '../../titlebar/snap';

export interface StandIn {
  title(t: Dictionary): string;
  maximizable: boolean;
  /** Hides the window the way its real page will; null: the shell's close. */
  close: (() => Promise<unknown>) | null;
  neighbours: readonly string[] | null;
}

const command = (name: string) => () => invoke(name);
// The main window's buttons follow these two windows through an event.
const toggleTelling = (name: string, event: string) => async () =>
  emit(event, (await invoke<boolean>(name)) === true);
const hide = () => currentWindow.hide();

const STAND_INS: Record<string, StandIn> = {
  playlist: {
    title: (t) => t.playlist.title,
    maximizable: true,
    close: toggleTelling('playlist_toggle', 'playlist:visible'),
    neighbours: NEIGHBOURS.playlist,
  },
  library: {
    title: (t) => t.library.title,
    maximizable: true,
    close: command('library_toggle'),
    neighbours: NEIGHBOURS.library,
  },
  lyrics: {
    title: (t) => t.lyrics.title,
    maximizable: false,
    close: command('lyrics_hide'),
    neighbours: NEIGHBOURS.lyrics,
  },
  tube: {
    title: (t) => t.screen.title,
    maximizable: true,
    close: command('tube_hide'),
    neighbours: NEIGHBOURS.tube,
  },
  turntable: {
    title: (t) => t.turntable.title,
    maximizable: false,
    close: command('turntable_toggle'),
    neighbours: NEIGHBOURS.turntable,
  },
  options: {
    title: (t) => t.options.title,
    maximizable: false,
    close: hide,
    neighbours: NEIGHBOURS.options,
  },
};

// The video-site window takes the page's title and closes like any window.
const PLAIN: StandIn = { title: () => document.title || 'Quelp', maximizable: true, close: null, neighbours: null };

export function standInFor(label: string): StandIn {
  return own(STAND_INS, label) ?? PLAIN;
}
