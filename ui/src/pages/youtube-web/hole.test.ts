import { describe, expect, it } from 'vitest';
import { HoleSender, holeOf, titleOf, type HoleDeps } from './hole';

describe('the hole of the video-site window', () => {
  it.each([
    [{ left: 9, top: 23, right: 351, bottom: 275 }, { x: 9, y: 23, width: 342, height: 252 }],
    [{ left: 8.2, top: 22.5, right: 351.8, bottom: 275.9 }, { x: 9, y: 23, width: 342, height: 252 }],
    [{ left: 0, top: 0, right: 0.5, bottom: 0.5 }, { x: 0, y: 0, width: 0, height: 0 }],
  ])('%j -> %j', (rect, hole) => expect(holeOf(rect)).toEqual(hole));

  it('sends only changes and logs a failure', async () => {
    const sent: unknown[] = [];
    const logs: string[] = [];
    const deps: HoleDeps = {
      inShell: true,
      invoke: async <T>(_cmd: string, args?: Record<string, unknown>) => {
        sent.push(args);
        if (args?.width === 1) throw 'nieprawidłowe położenie strony';
        return null as T;
      },
      listen: () => () => {},
      log: (l, t) => logs.push(`${l}: ${t}`),
    };
    const s = new HoleSender(deps);
    s.send({ x: 9, y: 23, width: 342, height: 252 });
    s.send({ x: 9, y: 23, width: 342, height: 252 });
    s.send({ x: 9, y: 23, width: 1, height: 252 });
    await Promise.resolve();
    await Promise.resolve();
    expect(sent).toHaveLength(2);
    expect(logs).toEqual(['error: nie mogę ułożyć strony YouTube w ramce: nieprawidłowe położenie strony']);
  });

  it.each([
    ['Film', 'Film'],
    ['', 'YouTube'],
    [null, 'YouTube'],
    [42, 'YouTube'],
  ])('title %j shows %j', (payload, title) => expect(titleOf(payload)).toBe(title));
});
