// Durations as the pages show them.

function two(n: number): string {
  return String(n).padStart(2, '0');
}

/** Minutes:seconds; minutes are never folded into hours (7385 s is 123:05). */
export function formatTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '--:--';
  const t = Math.floor(seconds);
  return `${two(Math.floor(t / 60))}:${two(t % 60)}`;
}

/** A length: H:MM:SS from one hour on, else MM:SS; "00:00" when there is none. */
export function formatTotal(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return '00:00';
  const t = Math.floor(seconds);
  const h = Math.floor(t / 3600);
  const m = Math.floor(t / 60) % 60;
  const s = t % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}
