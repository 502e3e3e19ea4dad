// How a secondary window is closed from inside it: Escape and the window manager's
// close request, which the page turns into its own hide (the window is kept).
import { currentWindow, inShell } from '../shell';

/** Turns the window manager's close request into `onRequest`; returns what undoes it. */
export function hideOnCloseRequest(onRequest: () => void): () => void {
  if (!inShell) return () => {};
  return currentWindow.onCloseRequested((e) => {
    e.preventDefault();
    onRequest();
  });
}

/** Listens for Escape and the close request; returns what undoes both. */
export function closeOnEscapeAndRequest(onEscape: () => void, onRequest: () => void = onEscape): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    onEscape();
  };
  window.addEventListener('keydown', onKey);
  const offClose = hideOnCloseRequest(onRequest);
  return () => {
    window.removeEventListener('keydown', onKey);
    offClose();
  };
}
