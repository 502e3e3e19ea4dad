/** The window label: the shell's, or the `okno` query parameter in a plain browser. */
export function detectLabel(shellLabel: string | null, search: string): string {
  if (shellLabel) return shellLabel;
  const okno = new URLSearchParams(search).get('okno');
  return okno && okno.length > 0 ? okno : 'main';
}
