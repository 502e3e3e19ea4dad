// The stem-separation window's entry of the program menu. This build has no
// stem-separation window, so it offers none; the menu then lists only its own
// windows.
import type { MenuContribution } from '../../titlebar/menu';

export async function menuItem(): Promise<MenuContribution | null> {
  return null;
}
