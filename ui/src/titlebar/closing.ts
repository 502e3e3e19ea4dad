// How a secondary window is closed from inside it: Escape and the window manager's
// close request, which the page turns into its own hide (the window is kept).
import { currentWindow, inShell } from '../shell';

/** Listens for Escape and the close request; returns what undoes both. */
export function closeOnEscapeAndRequest(onEscape: () => void, onRequest: () => void = onEscape): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    onEscape();
  };
  window.addEventListener('keydown', onKey);
  const offClose = inShell
    ? currentWindow.onCloseRequested((e) => {
        e.preventDefault();
        onRequest();
      })
    : () => {};
  return () => {
    window.removeEventListener('keydown', onKey);
    offClose();
  };
}
