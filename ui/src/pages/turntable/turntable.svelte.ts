// The turntable window's state: the engine's playback polled, the screen
// window's player followed through its events, the arm's phases and the hold
// that pauses local playback without seeking.
import { pageDeps, type PageDeps } from '../../titlebar/secondary';
import { TUBE_COMMAND, TUBE_STATE } from '../../tube/controller.svelte';
import { Arm, deckView, playbackOf, REST, type Phase, type Playback, type Source, type Timers } from './logic';

export interface TurntableDeps extends PageDeps {
  timers?: Timers;
}

export const POLL_MS = 125;

export class TurntableStore {
  local = $state<Playback>({ ...REST });
  tube = $state<Playback>({ ...REST });
  source = $state<Source>('local');
  held = $state(false);
  phase = $state<Phase>('normal');
  recordKey = $state(0);
  seenTrack = $state(false);
  wasPlaying = false;
  /** Serialises the pause and play requests of the hold. */
  pending: Promise<void> = Promise.resolve();

  view = $derived(
    deckView({ local: this.local, tube: this.tube, source: this.source, held: this.held, phase: this.phase }),
  );

  #deps: TurntableDeps;
  #arm: Arm;
  #polling = false;
  // Bumped by every grab and release, and counted while a pause or play is under
  // way: a poll answered across either would undo what the hold just showed.
  #holdSerial = 0;
  #chained = 0;

  constructor(deps: TurntableDeps = pageDeps) {
    this.#deps = deps;
    this.#arm = new Arm(this, deps.timers);
  }

  /** Polls and listens until the teardown it answers; outside the shell, nothing. */
  start(): () => void {
    const d = this.#deps;
    if (!d.inShell) return () => {};
    const offs = [
      d.listen<unknown>(TUBE_COMMAND, (p) => this.command(p)),
      d.listen<unknown>(TUBE_STATE, (p) => this.tubeState(p)),
    ];
    void this.poll();
    const stop = d.every(POLL_MS, () => void this.poll());
    return () => {
      stop();
      offs.forEach((off) => off());
      this.#arm.cancel();
    };
  }

  async poll(): Promise<void> {
    const d = this.#deps;
    if (this.#polling || !d.inShell || d.hidden()) return;
    this.#polling = true;
    const serial = this.#holdSerial;
    const quiet = this.#chained === 0;
    try {
      const s = await d.invoke<unknown>('audio_state');
      if (this.held || !quiet || serial !== this.#holdSerial) return;
      const next = playbackOf(s);
      this.local = next;
      if (next.duration > 0) this.seenTrack = true;
    } catch (e) {
      d.log('error', `nie mogę odczytać stanu gramofonu: ${e}`);
    } finally {
      this.#polling = false;
    }
  }

  /** A "tube:command" payload. */
  command(payload: unknown): void {
    const kind = payload !== null && typeof payload === 'object' ? (payload as { kind?: unknown }).kind : undefined;
    if (kind === 'load') {
      this.source = 'tube';
      this.tube = { ...REST };
      this.#arm.change();
    } else if (kind === 'cover') {
      this.source = 'local';
      this.#arm.change();
    } else if (kind === 'local-end') {
      this.#arm.back();
    }
  }

  /** A "tube:state" payload. */
  tubeState(payload: unknown): void {
    const next = playbackOf(payload);
    this.tube = next;
    if (next.duration > 0) this.seenTrack = true;
    const p = (payload !== null && typeof payload === 'object' ? payload : {}) as { ended?: unknown };
    if (p.ended === true) this.#arm.back();
    if (next.playing) this.source = 'tube';
  }

  /** The record is grabbed: local playback pauses where it is. */
  grab(): void {
    if (this.source === 'tube' || this.local.duration <= 0 || this.held) return;
    this.wasPlaying = this.local.playing;
    this.held = true;
    this.#holdSerial += 1;
    this.local = { ...this.local, playing: false };
    this.#chain('audio_pause');
  }

  /** The record is let go: playback goes on if it played when grabbed. */
  release(): void {
    if (!this.held) return;
    this.held = false;
    this.#holdSerial += 1;
    if (this.wasPlaying)
      this.#chain('audio_play', () => {
        this.local = { ...this.local, playing: true };
      });
  }

  hide(): void {
    if (!this.#deps.inShell) return;
    this.#deps.invoke('turntable_toggle').catch((e) => this.#deps.log('error', `nie mogę schować gramofonu: ${e}`));
  }

  #chain(cmd: string, then?: () => void) {
    this.#chained += 1;
    this.pending = this.pending
      .then(() => this.#deps.invoke(cmd))
      .then(
        () => then?.(),
        (e) => this.#deps.log('error', `${cmd} nie powiodło się: ${e}`),
      )
      .finally(() => {
        this.#chained -= 1;
      });
  }
}
