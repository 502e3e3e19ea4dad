// Pure helpers of the lyrics window.

export interface LyricsLine {
  at: number | null;
  text: string;
}

export interface LyricsDocument {
  track_key: string;
  artist: string;
  title: string;
  lines: LyricsLine[];
  synced: boolean;
  source: string;
  status: string;
}

/** How far ahead of the position a line lights up, in seconds. */
export const LEAD_S = 0.03;

/**
 * The last line whose time is at most position + LEAD_S, by binary search over
 * lines sorted by time (untimed lines count as earliest, but never qualify);
 * -1 when the document is not synced or no line qualifies.
 */
export function activeIndex(doc: LyricsDocument | null, position: number): number {
  if (!doc || !doc.synced) return -1;
  const lines = doc.lines;
  const limit = position + LEAD_S;
  let lo = 0;
  let hi = lines.length; // first index whose time is above the limit
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const at = lines[mid].at;
    if (at === null || at <= limit) lo = mid + 1;
    else hi = mid;
  }
  const i = lo - 1;
  return i >= 0 && lines[i].at !== null ? i : -1;
}

/** "MM:SS" of floor(max(t, 0)); minutes are not capped. */
export function timeLabel(t: number): string {
  const s = Math.floor(Math.max(Number.isFinite(t) ? t : 0, 0));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(s / 60))}:${pad(s % 60)}`;
}

/** The dictionary key of a status document's text. */
export function statusKey(status: string | undefined): 'noTrack' | 'youtube' | 'missingTags' | 'instrumental' | 'notFound' {
  switch (status) {
    case 'empty':
      return 'noTrack';
    case 'youtube':
      return 'youtube';
    case 'missing-tags':
      return 'missingTags';
    case 'instrumental':
      return 'instrumental';
    default:
      return 'notFound';
  }
}

/** The key a queue event announces: the current entry's path, or "". */
export function changedKey(view: unknown): string {
  const v = view as { entries?: Array<{ path?: unknown }>; current?: unknown } | null;
  if (!v || !Array.isArray(v.entries) || typeof v.current !== 'number') return '';
  const e = v.entries[v.current];
  return e && typeof e.path === 'string' ? e.path : '';
}

export function currentKey(payload: unknown): string {
  const p = payload as { path?: unknown } | null;
  return p && typeof p.path === 'string' ? p.path : '';
}

export interface TrackHeader {
  title: string;
  artist: string;
}

/** A path's file name without its last extension. */
function stem(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

/**
 * What the track header names. A settled document names its own track; while a
 * load runs or after it failed, the header names the track the load is for (the
 * key announced last, else the queue's current entry): the document only when it
 * is of that track, else the queue entry's title, else the key's file name.
 */
export function headerOf(
  doc: LyricsDocument | null,
  settled: boolean,
  announced: string | null,
  entry: { path: string; title: string } | null,
): TrackHeader {
  const key = announced ?? entry?.path ?? null;
  if (doc && (settled || key === null || doc.track_key === key)) return { title: doc.title || 'Quelp', artist: doc.artist };
  if (!key) return { title: 'Quelp', artist: '' };
  if (entry && entry.path === key && entry.title !== '') return { title: entry.title, artist: '' };
  return { title: stem(key) || 'Quelp', artist: '' };
}
