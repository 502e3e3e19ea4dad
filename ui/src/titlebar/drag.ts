// The title-bar drag: the back end hears when a drag of this window begins and
// ends, so it can carry docked windows along and keep windows on screen.
import { log } from '../frame/log';
import { currentWindow, inShell, invoke, shellLabel } from '../shell';

let dragMark = false;

/** Whether a title-bar drag of this window is running (window snapping reads it). */
export function dragging(): boolean {
  return dragMark;
}

export async function dragWindow(): Promise<void> {
  if (!inShell || dragMark) return;
  const label = shellLabel ?? 'main';
  dragMark = true;
  try {
    await invoke('window_drag_started', { label });
    await currentWindow.startDragging();
  } catch (e) {
    log('error', `nie mogę przeciągnąć okna: ${e}`);
  } finally {
    dragMark = false;
    invoke('window_drag_finished', { label }).catch(() => {});
  }
}
