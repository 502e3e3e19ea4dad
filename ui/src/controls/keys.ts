// The keys of a whole window. A key typed into a text field belongs to the field;
// the page is told so, and takes only the few keys that act anyway (Escape).

export interface KeyInput {
  key: string;
  shiftKey: boolean;
  inTextField: boolean;
}

/** True when `target` takes typed text (an input, a text area or an editable element). */
export function inTextField(target: EventTarget | null): boolean {
  const el = target as { tagName?: string; isContentEditable?: boolean } | null;
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable === true);
}

/** Hands each key pressed in the window to `take`; a key it takes does nothing else. Answers the removal. */
export function windowKeys(take: (k: KeyInput) => boolean, target: EventTarget = window): () => void {
  const onKey = (e: Event) => {
    const k = e as KeyboardEvent;
    if (take({ key: k.key, shiftKey: k.shiftKey, inTextField: inTextField(k.target) })) e.preventDefault();
  };
  target.addEventListener('keydown', onKey);
  return () => target.removeEventListener('keydown', onKey);
}

/** A text field's key handler: Enter runs `fn` instead of its default. */
export function onEnter(fn: () => void): (e: KeyboardEvent) => void {
  return (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    fn();
  };
}

/** A field that takes the focus as it appears (`use:focusNow`), its text selected with `select`. */
export function focusNow(field: HTMLInputElement, select = false): void {
  field.focus();
  if (select) field.select();
}
