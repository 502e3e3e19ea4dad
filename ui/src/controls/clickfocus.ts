// A control pressed with the pointer gives its focus back once the click is done,
// so a later Space or Enter cannot press it again (after a click on Next, Space
// would skip another track). A control reached with Tab keeps its focus as usual.
// Inside a container that takes focus itself (tabindex -1, such as a modal dialog
// whose keys are its own) the focus goes to the container instead of nowhere.
const CONTROLS = 'button, [role="button"], [role="switch"], [role="checkbox"]';
const HOLDER = '[tabindex="-1"]';

function controlOf(target: EventTarget | null): HTMLElement | null {
  return target instanceof Element ? (target.closest(CONTROLS) as HTMLElement | null) : null;
}

/** Installs the rule on everything inside `root`; answers the removal. */
export function releaseFocusOnClick(root: HTMLElement | Document = document): () => void {
  // The control the pointer went down on: a click on it came from the pointer,
  // while a click that Space or Enter makes has no pointer press before it.
  let pressed: HTMLElement | null = null;
  const down = (e: Event) => {
    pressed = controlOf(e.target);
  };
  const key = () => {
    pressed = null;
  };
  const click = (e: Event) => {
    const control = controlOf(e.target);
    const byPointer = control !== null && control === pressed;
    pressed = null;
    if (!byPointer || control.ownerDocument.activeElement !== control) return;
    const holder = control.parentElement?.closest<HTMLElement>(HOLDER);
    if (holder) holder.focus({ preventScroll: true });
    else control.blur();
  };
  // Capture: a handler that stops the event must not keep the rule from running.
  root.addEventListener('pointerdown', down, true);
  root.addEventListener('keydown', key, true);
  root.addEventListener('click', click, true);
  return () => {
    root.removeEventListener('pointerdown', down, true);
    root.removeEventListener('keydown', key, true);
    root.removeEventListener('click', click, true);
  };
}
