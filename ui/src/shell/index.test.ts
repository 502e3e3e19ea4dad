// The close-request protocol of the page side, against a fake shell: handlers run on
// "window:close-requested", the default close follows unless one prevents it, and
// the shell intercepts only while the page has a handler.
import { beforeEach, describe, expect, it, vi } from 'vitest';

type Listener = (payload: unknown, name: string) => void;

async function loadWithFakeShell(label = 'playlist') {
  const calls: [string, Record<string, unknown>][] = [];
  const listeners = new Map<string, Set<Listener>>();
  const api = {
    label,
    automation: false,
    invoke: (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      return Promise.resolve(null);
    },
    listen: (name: string, h: Listener) => {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(h);
      return () => set!.delete(h);
    },
    emit: () => Promise.resolve(null),
  };
  (globalThis as Record<string, unknown>).__quelpShell = api;
  vi.resetModules();
  const mod = await import('./index');
  const fire = async (name: string) => {
    for (const h of listeners.get(name) ?? []) h(null, name);
    await new Promise((r) => setTimeout(r, 0));
  };
  return { mod, calls, fire };
}

describe('close requests', () => {
  beforeEach(() => {
    delete (globalThis as Record<string, unknown>).__quelpShell;
  });

  it('asks for the default close unless a handler prevents it', async () => {
    const { mod, calls, fire } = await loadWithFakeShell();
    let prevent = true;
    const stop = mod.currentWindow.onCloseRequested(async (e) => {
      await Promise.resolve();
      if (prevent) e.preventDefault();
    });
    expect(calls).toEqual([['plugin:window|intercept_close', { intercept: true }]]);
    await fire('window:close-requested');
    expect(calls.map((c) => c[0])).not.toContain('plugin:window|close_default');
    prevent = false;
    await fire('window:close-requested');
    expect(calls.filter((c) => c[0] === 'plugin:window|close_default')).toHaveLength(1);
    stop();
    stop();
    expect(calls.filter((c) => c[0] === 'plugin:window|intercept_close')).toEqual([
      ['plugin:window|intercept_close', { intercept: true }],
      ['plugin:window|intercept_close', { intercept: false }],
    ]);
  });

  it('a failing handler neither closes nor keeps the window by itself', async () => {
    const { mod, calls, fire } = await loadWithFakeShell();
    mod.currentWindow.onCloseRequested(() => {
      throw new Error('x');
    });
    await fire('window:close-requested');
    expect(calls.filter((c) => c[0] === 'plugin:window|close_default')).toHaveLength(1);
  });

  it('never intercepts the close of another window', async () => {
    const { mod, calls } = await loadWithFakeShell('playlist');
    mod.windowByLabel('main').onCloseRequested(() => {});
    expect(calls).toEqual([]);
    mod.windowByLabel('playlist').onCloseRequested(() => {});
    expect(calls).toEqual([['plugin:window|intercept_close', { intercept: true }]]);
  });
});
