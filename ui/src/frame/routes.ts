// Window label -> page component, each loaded on demand with its styles.
import type { Component } from 'svelte';

export type PageModule = { default: Component<Record<string, never>> };
export type Loader = () => Promise<PageModule>;

// Pages that are not part of this build yet mount a stand-in with the window's
// title bar.
const placeholder: Loader = () => import('../pages/placeholder/Placeholder.svelte');

export const ROUTES: Record<string, Loader> = {
  playlist: () => import('../pages/playlist/PlaylistWindow.svelte'),
  about: () => import('../pages/about/About.svelte'),
  library: () => import('../pages/library/LibraryWindow.svelte'),
  tube: placeholder,
  options: placeholder,
  equalizer: placeholder,
  turntable: placeholder,
  lyrics: () => import('../pages/lyrics/LyricsWindow.svelte'),
  'youtube-web': placeholder,
  deconstruct: () => import('../pages/deconstruct/DeconstructWindow.svelte'),
};

export const mainLoader: Loader = () => import('../pages/main/MainWindow.svelte');

export function loaderFor(label: string): Loader {
  return Object.prototype.hasOwnProperty.call(ROUTES, label) ? ROUTES[label] : mainLoader;
}
