// Window label -> page component, each loaded on demand with its styles.
import type { Component } from 'svelte';
import { own } from './own';

export type PageModule = { default: Component<Record<string, never>> };
export type Loader = () => Promise<PageModule>;

export const ROUTES: Record<string, Loader> = {
  playlist: () => import('../pages/playlist/PlaylistWindow.svelte'),
  about: () => import('../pages/about/About.svelte'),
  library: () => import('../pages/library/LibraryWindow.svelte'),
  tube: () => import('../pages/tube/TubeWindow.svelte'),
  options: () => import('../pages/options/OptionsWindow.svelte'),
  equalizer: () => import('../pages/equalizer/EqualizerWindow.svelte'),
  turntable: () => import('../pages/turntable/TurntableWindow.svelte'),
  lyrics: () => import('../pages/lyrics/LyricsWindow.svelte'),
  'youtube-web': () => import('../pages/youtube-web/YoutubeWebWindow.svelte'),
  deconstruct: () => import('../pages/deconstruct/DeconstructWindow.svelte'),
};

export const mainLoader: Loader = () => import('../pages/main/MainWindow.svelte');

export function loaderFor(label: string): Loader {
  return own(ROUTES, label) ?? mainLoader;
}
