// The skin start-up of every page; the frame reports the window ready only after
// this has finished.
import { startSkin as startPageSkin } from '../skin/start';

export function startSkin(_app: HTMLElement): Promise<void> {
  return startPageSkin();
}
