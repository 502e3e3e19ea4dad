// The skin start-up of a page: the active skin restyles the window. Until skins
// are part of this build the page keeps the frame's default look; the frame's own
// rescaling on size changes runs either way.
import { rescale } from './scale';

let observing = false;

export async function startSkin(_app: HTMLElement): Promise<void> {
  if (!observing) {
    observing = true;
    const observer = new ResizeObserver(() => rescale());
    observer.observe(document.documentElement);
    observer.observe(document.body);
  }
  rescale();
}
