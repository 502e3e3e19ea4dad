// A scripted back end for the main window's stores: commands answer from
// handlers (a missing one fails like a command this build does not have),
// events can be fired, and every call and log line is recorded.
import type { Level } from '../../frame/log';
import { UI_TEXT, type Lang } from '../../i18n';
import { FakeEvents } from '../../titlebar/testing';
import { QueueStore } from '../../queue/store.svelte';
import { TubeController } from '../../tube/controller.svelte';
import { EngineClient, type Snapshot } from './engine.svelte';
import { MainPlayer } from './player.svelte';

type Handler = (args: Record<string, unknown> | undefined) => unknown;

export class FakeBackend {
  handlers: Record<string, Handler> = {};
  calls: Array<[string, Record<string, unknown> | undefined]> = [];
  emitted: Array<[string, unknown]> = [];
  logs: string[] = [];
  lang: Lang = 'pl';
  closed = 0;
  readonly events = new FakeEvents();

  readonly deps = {
    inShell: true,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      this.calls.push([cmd, args]);
      const h = this.handlers[cmd];
      if (!h) throw `polecenie ${cmd} nie jest dostępne w tej wersji programu`;
      return (await h(args)) as T;
    },
    listen: this.events.listen,
    emit: async (name: string, payload?: unknown) => {
      this.emitted.push([name, payload]);
    },
    log: (level: Level, text: string) => this.logs.push(`${level}: ${text}`),
    now: () => Date.now(),
    sleep: (ms: number) => new Promise<void>((r) => setTimeout(r, ms)),
    closeWindow: async () => {
      this.closed++;
    },
    text: () => UI_TEXT[this.lang],
  };

  fire(name: string, payload: unknown) {
    this.events.fire(name, payload);
  }

  count(cmd: string): number {
    return this.calls.filter(([c]) => c === cmd).length;
  }

  /** Names of the commands sent, in order, leaving out the polls. */
  sent(): string[] {
    return this.calls.map(([c]) => c).filter((c) => c !== 'audio_state' && c !== 'audio_spectrum' && c !== 'audio_waveform');
  }
}

export function snapshot(over: Partial<Snapshot> = {}): Snapshot {
  return {
    position: 0,
    duration: 0,
    playing: false,
    finished: false,
    volume: 1,
    balance: 0.5,
    sample_rate: 44100,
    source_rate: 44100,
    channels: 2,
    underruns: 0,
    transparent: false,
    error: null,
    ...over,
  };
}

export const trackInfo = (duration = 2) => ({
  codec: 'flac',
  sample_rate: 44100,
  channels: 2,
  bits_per_sample: 16,
  duration_seconds: duration,
  total_frames: Math.round(duration * 44100),
});

export function makePlayer(b: FakeBackend) {
  const engine = new EngineClient(b.deps);
  const tube = new TubeController(b.deps);
  const queue = new QueueStore(b.deps);
  return new MainPlayer(b.deps, engine, tube, queue);
}
