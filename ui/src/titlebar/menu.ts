// The program menu behind the mark button of the main window's title bar: the
// About and options windows, the Windows submenu and exit. It needs the shell's
// native pop-up menus, which join with the window commands.
import { log } from '../frame/log';

export async function openProgramMenu(_anchor: HTMLElement): Promise<void> {
  try {
    throw 'menu programu nie jest dostępne w tej wersji programu';
  } catch (e) {
    log('error', `nie mogę otworzyć menu: ${e}`);
  }
}
