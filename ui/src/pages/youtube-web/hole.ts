// The rectangle the site's view fills: measured from the bezel's inside, sent to
// the back end only when it changed.
import { log as frameLog, type Level } from '../../frame/log';
import { inShell, invoke, listen, type Unlisten } from '../../shell';

export interface Hole {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface HoleDeps {
  inShell: boolean;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(name: string, handler: (payload: T) => void): Unlisten;
  log(level: Level, text: string): void;
}

export const shellDeps: HoleDeps = { inShell, invoke, listen, log: frameLog };

/** Left and top rounded up, right and bottom rounded down. */
export function holeOf(r: { left: number; top: number; right: number; bottom: number }): Hole {
  const x = Math.ceil(r.left);
  const y = Math.ceil(r.top);
  const right = Math.floor(r.right);
  const bottom = Math.floor(r.bottom);
  return { x, y, width: right - x, height: bottom - y };
}

export class HoleSender {
  #last: Hole | null = null;
  #deps: HoleDeps;

  constructor(deps: HoleDeps = shellDeps) {
    this.#deps = deps;
  }

  /** Sends the hole when it differs from the last one sent. */
  send(h: Hole): void {
    const l = this.#last;
    if (l && l.x === h.x && l.y === h.y && l.width === h.width && l.height === h.height) return;
    this.#last = h;
    if (!this.#deps.inShell) return;
    this.#deps
      .invoke('youtube_web_hole', { ...h })
      .catch((e) => this.#deps.log('error', `nie mogę ułożyć strony YouTube w ramce: ${e}`));
  }
}

/** The window title: "YouTube" until the site names its page. */
export function titleOf(payload: unknown): string {
  return typeof payload === 'string' && payload !== '' ? payload : 'YouTube';
}
