// The turntable's picture, worked out from what plays: which source it shows,
// whether the record spins, where the arm stands and what the footer says; and
// the arm's lift-and-drop when the record changes.

export type Phase = 'normal' | 'returning' | 'dropping';
export type Source = 'local' | 'tube';
export type StatusKey = 'changing' | 'paused' | 'playing' | 'stopped' | 'empty';

export interface Playback {
  position: number;
  duration: number;
  playing: boolean;
}

export interface DeckInput {
  local: Playback;
  tube: Playback;
  source: Source;
  held: boolean;
  phase: Phase;
}

export interface DeckView {
  hasTrack: boolean;
  playing: boolean;
  spinning: boolean;
  progress: number;
  tracking: boolean;
  armAngle: number;
  interactive: boolean;
  status: StatusKey;
  sourceLabel: 'YOUTUBE' | 'LOCAL';
}

/** Where the arm rests, lands at a track's start and ends at its end, degrees. */
export const ARM_REST = 0;
export const ARM_START = 43;
export const ARM_SWEEP = 13;

/** The arm swings back within this; then the new record is down. */
export const RETURN_MS = 780;
/** From a change's start until the arm follows the track again. */
export const SETTLE_MS = 1540;

/** Below this a stopped track counts as not started (seconds). */
const STARTED_AT = 0.05;

export const REST: Playback = Object.freeze({ position: 0, duration: 0, playing: false });

const finite = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** A playback record from whatever the back end or an event carried. */
export function playbackOf(value: unknown): Playback {
  const v = (value !== null && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  return {
    position: Math.max(0, finite(v.position)),
    duration: Math.max(0, finite(v.duration)),
    playing: v.playing === true,
  };
}

export function deckView(s: DeckInput): DeckView {
  const current = s.source === 'tube' ? s.tube : s.local;
  const hasTrack = current.duration > 0;
  const playing = hasTrack && current.playing;
  const spinning = playing && s.phase !== 'returning';
  const progress = hasTrack ? Math.min(1, Math.max(0, current.position / current.duration)) : 0;
  const onRecord = hasTrack && (playing || current.position > STARTED_AT);
  const tracking = s.phase === 'returning' ? false : s.phase === 'dropping' ? true : onRecord;
  const armAngle =
    s.phase === 'returning'
      ? ARM_REST
      : s.phase === 'dropping'
        ? ARM_START
        : tracking
          ? ARM_START + progress * ARM_SWEEP
          : ARM_REST;
  const interactive = s.source === 'local' && s.local.duration > 0 && s.phase === 'normal';
  let status: StatusKey;
  if (s.phase !== 'normal') status = 'changing';
  else if (s.held) status = 'paused';
  else if (spinning) status = 'playing';
  else if (hasTrack) status = current.position > 0 ? 'paused' : 'stopped';
  else status = 'empty';
  return {
    hasTrack,
    playing,
    spinning,
    progress,
    tracking,
    armAngle,
    interactive,
    status,
    sourceLabel: s.source === 'tube' ? 'YOUTUBE' : 'LOCAL',
  };
}

/** What the arm changes on the page that owns it. */
export interface ArmHost {
  phase: Phase;
  recordKey: number;
  seenTrack: boolean;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(id: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

/**
 * The arm's phases. A change lifts the arm, puts a fresh record down and drops
 * the arm on it; a return only lifts it. Each new change or return starts over.
 */
export class Arm {
  #host: ArmHost;
  #timers: Timers;
  #pending: unknown[] = [];

  constructor(host: ArmHost, timers: Timers = realTimers) {
    this.#host = host;
    this.#timers = timers;
  }

  /** A new record: the first one of the page is simply there. */
  change(): void {
    this.cancel();
    const h = this.#host;
    if (!h.seenTrack) {
      h.seenTrack = true;
      h.recordKey += 1;
      h.phase = 'normal';
      return;
    }
    h.phase = 'returning';
    this.#after(RETURN_MS, () => {
      h.recordKey += 1;
      h.phase = 'dropping';
    });
    this.#after(SETTLE_MS, () => {
      h.phase = 'normal';
    });
  }

  /** The track ended: the arm goes back to its rest for a while. */
  back(): void {
    this.cancel();
    const h = this.#host;
    h.phase = 'returning';
    this.#after(RETURN_MS, () => {
      h.phase = 'normal';
    });
  }

  /** Drops the timers of a phase under way (the phase itself stays). */
  cancel(): void {
    for (const id of this.#pending) this.#timers.clear(id);
    this.#pending = [];
  }

  get busy(): boolean {
    return this.#pending.length > 0;
  }

  #after(ms: number, fn: () => void) {
    const id = this.#timers.set(() => {
      this.#pending = this.#pending.filter((p) => p !== id);
      fn();
    }, ms);
    this.#pending.push(id);
  }
}
