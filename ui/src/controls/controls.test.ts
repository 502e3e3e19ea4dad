import { describe, expect, it } from 'vitest';
import { inTextField, windowKeys, type KeyInput } from './keys';
import { applySnap, keyedValue, lightLayers, litBlocks, nextRunningCount, pointerFraction } from './logic';

const box = { left: 100, top: 50, width: 200, height: 20 };

describe('slider value from the pointer', () => {
  it.each([
    // x, y, vertical, snap, value
    [206, 60, false, 0.5, 0.5], // 0.53 is caught by the balance snap
    [210, 60, false, 0.5, 0.55], // 0.55 is not
    [193, 60, false, 0.5, 0.5], // 0.035 below is caught too
    [190, 60, false, 0.5, 0.45],
    [50, 60, false, null, 0], // left of the track
    [400, 60, false, null, 1],
    [150, 50, true, null, 1], // a vertical slider clicked at its top
    [150, 70, true, null, 0],
    [150, 65, true, null, 0.25],
  ])('(%s, %s) vertical %s snap %s -> %s', (x, y, vertical, snap, value) => {
    expect(applySnap(pointerFraction(box, x, y, vertical), snap)).toBeCloseTo(value, 9);
  });
});

describe('slider keys', () => {
  it.each([
    [0.95, 'ArrowRight', true, false, null, 1],
    [0.5, 'ArrowRight', false, false, null, 0.52],
    [0.05, 'ArrowLeft', true, false, null, 0],
    [0.5, 'ArrowUp', false, true, null, 0.52],
    [0.5, 'ArrowDown', true, true, null, 0.4],
    [0.48, 'ArrowRight', false, false, 0.5, 0.5],
    [0.51, 'ArrowLeft', false, false, 0.5, 0.5], // a step across the point stops on it
    [0.5, 'ArrowLeft', false, false, 0.5, 0.48], // off the point: not pulled back
    [0.5, 'ArrowRight', false, false, 0.5, 0.52],
    [0.49, 'ArrowLeft', false, false, 0.5, 0.47], // moving away from it, still in reach
    [1, 'ArrowDown', false, true, 1, 0.98],
    [0.666667, 'ArrowLeft', false, false, 1 / 1.5, 0.646667], // on the point but for rounding
    [0.5, 'ArrowUp', false, false, null, null], // not an axis key of a horizontal slider
    [0.5, 'ArrowRight', false, true, null, null],
    [0.5, 'Enter', false, false, null, null],
  ])('%s + %s (shift %s, vertical %s, snap %s) -> %s', (v, key, shift, vertical, snap, out) => {
    expect(keyedValue(v, key, shift, vertical, snap)).toBe(out);
  });

  it('walks off a snap point and back onto it', () => {
    const press = (v: number, key: string, times: number) => {
      for (let i = 0; i < times; i++) v = keyedValue(v, key, false, false, 1) ?? v;
      return v;
    };
    expect(press(1, 'ArrowLeft', 3)).toBe(0.94);
    expect(press(0.94, 'ArrowRight', 2)).toBe(1); // 0.96 is in reach of the point again
  });
});

describe('progress bar', () => {
  it.each([
    [0, 1],
    [0.01, 1],
    [0.26, 6],
    [0.5, 10],
    [1, 20],
    [1.7, 20],
    [-3, 1],
    [NaN, 1],
  ])('value %s lights %s blocks', (v, n) => expect(litBlocks(v)).toBe(n));

  it('runs through 1..20 and starts again', () => {
    const seen = [1];
    for (let i = 0; i < 21; i++) seen.push(nextRunningCount(seen[seen.length - 1]));
    expect(seen).toEqual([...Array.from({ length: 20 }, (_, i) => i + 1), 1, 2]);
  });
});

describe('lighting', () => {
  it('places each light in the element’s unscaled pixels', () => {
    // The root is drawn at 0.625: a lit control centred 50 screen px right of the
    // panel's corner sits 80 layout px into it.
    const layers = lightLayers([{ x: 150, y: 60 }, { x: 100.03, y: 50 }], { left: 100, top: 50, width: 10, height: 10 }, 0.625);
    expect(layers).toBe(
      'radial-gradient(circle 80px at 80.0px 16.0px, var(--light-core) 0%, var(--light-edge) 30%, transparent 75%), ' +
        'radial-gradient(circle 80px at 0.0px 0.0px, var(--light-core) 0%, var(--light-edge) 30%, transparent 75%)',
    );
  });

  it('is empty without sources', () => {
    expect(lightLayers([], box, 1)).toBe('');
  });
});

describe('window keys', () => {
  it.each([
    [{ tagName: 'INPUT' }, true],
    [{ tagName: 'TEXTAREA' }, true],
    [{ tagName: 'DIV', isContentEditable: true }, true],
    [{ tagName: 'DIV', isContentEditable: false }, false],
    [{ tagName: 'BUTTON' }, false],
    [null, false],
  ])('target %o is a text field: %s', (target, typed) => {
    expect(inTextField(target as unknown as EventTarget | null)).toBe(typed);
  });

  it('a key the page takes loses its default; one it leaves keeps it; removal stops both', () => {
    const win = new EventTarget();
    const seen: KeyInput[] = [];
    const stop = windowKeys((k) => {
      seen.push(k);
      return k.key === 'Delete';
    }, win);
    const press = (key: string, shiftKey = false) => {
      const e = Object.assign(new Event('keydown', { cancelable: true }), { key, shiftKey });
      win.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(press('Delete', true)).toBe(true);
    expect(press('a')).toBe(false);
    expect(seen).toEqual([
      { key: 'Delete', shiftKey: true, inTextField: false },
      { key: 'a', shiftKey: false, inTextField: false },
    ]);
    stop();
    expect(press('Delete')).toBe(false);
    expect(seen).toHaveLength(2);
  });
});
