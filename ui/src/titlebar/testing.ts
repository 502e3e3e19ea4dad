// A scripted shell for the stores of secondary pages: every command waits until
// the test answers or refuses it, events can be fired, polls run on the timers
// (fake ones in the tests), and every call and log line is recorded.
import { vi } from 'vitest';
import type { PageDeps } from './secondary';

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

/** Lets what is due run: answered commands, their continuations, timers at 0. */
export const flush = () => vi.advanceTimersByTimeAsync(0);

/** The events a page listens to, fired by the test. */
export class FakeEvents {
  #listeners = new Map<string, Set<(p: unknown) => void>>();

  readonly listen = <T>(name: string, handler: (p: T) => void): (() => void) => {
    const set = this.#listeners.get(name) ?? new Set();
    this.#listeners.set(name, set);
    const h = handler as (p: unknown) => void;
    set.add(h);
    return () => set.delete(h);
  };

  fire(name: string, payload: unknown): void {
    this.#listeners.get(name)?.forEach((h) => h(payload));
  }
}

export class FakeShell {
  calls: Array<[string, Record<string, unknown> | undefined]> = [];
  /** The commands answered so far, in order. */
  done: string[] = [];
  logs: string[] = [];
  inShell = true;
  hidden = false;
  readonly deps: PageDeps;
  readonly events = new FakeEvents();
  #waiting: Record<string, Pending[]> = {};

  constructor() {
    const fake = this;
    this.deps = {
      get inShell() {
        return fake.inShell;
      },
      invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
        this.calls.push([cmd, args]);
        return new Promise<T>((resolve, reject) => {
          (this.#waiting[cmd] ??= []).push({ resolve: resolve as (v: unknown) => void, reject });
        });
      },
      listen: this.events.listen,
      log: (level, text) => this.logs.push(`${level}: ${text}`),
      hidden: () => this.hidden,
      every: (ms, fn) => {
        const id = setInterval(fn, ms);
        return () => clearInterval(id);
      },
    };
  }

  count(cmd: string): number {
    return this.calls.filter(([c]) => c === cmd).length;
  }

  /** The name of the last command sent. */
  last(): string | undefined {
    return this.calls.at(-1)?.[0];
  }

  async answer(cmd: string, value: unknown = null): Promise<void> {
    const p = this.#waiting[cmd]?.shift();
    if (!p) throw new Error(`no ${cmd} is waiting`);
    this.done.push(cmd);
    p.resolve(value);
    await flush();
  }

  async refuse(cmd: string, why: unknown): Promise<void> {
    const p = this.#waiting[cmd]?.shift();
    if (!p) throw new Error(`no ${cmd} is waiting`);
    p.reject(why);
    await flush();
  }

  fire(name: string, payload: unknown): void {
    this.events.fire(name, payload);
  }
}
