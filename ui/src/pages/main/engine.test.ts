import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EngineClient } from './engine.svelte';
import { FakeBackend, snapshot, trackInfo } from './testing';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

async function loaded(b: FakeBackend, duration = 2) {
  b.handlers.audio_load = () => trackInfo(duration);
  for (const c of ['audio_play', 'audio_pause', 'audio_stop', 'audio_seek', 'audio_set_volume', 'audio_set_balance'])
    b.handlers[c] ??= () => null;
  const engine = new EngineClient(b.deps);
  let finished = 0;
  engine.onFinished = () => finished++;
  expect(await engine.load('/m/a.flac')).toBe(true);
  return { engine, finished: () => finished };
}

describe('EngineClient state poll', () => {
  it('logs the opened track and sends its volume and balance', async () => {
    const b = new FakeBackend();
    b.handlers.audio_state = () => snapshot();
    await loaded(b);
    expect(b.logs).toEqual(['info: otwarto: flac, 16 bit, 44100 Hz, 2 kan.']);
    expect(b.calls.slice(1)).toEqual([
      ['audio_set_volume', { value: 1 }],
      ['audio_set_balance', { value: 0.5 }],
    ]);
  });

  it('acts on a finish reported inside the hold right after it, and only once', async () => {
    const b = new FakeBackend();
    b.handlers.audio_state = () => snapshot({ duration: 2, finished: true });
    const { engine, finished } = await loaded(b);
    engine.play(); // hold 300 ms
    await vi.advanceTimersByTimeAsync(250);
    expect(finished()).toBe(0);
    expect(engine.playing).toBe(true);
    await vi.advanceTimersByTimeAsync(100);
    expect(finished()).toBe(1);
    expect([engine.playing, engine.stopped, engine.position]).toEqual([false, true, 0]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(finished()).toBe(1);
    expect(b.count('audio_stop')).toBe(1);
  });

  it('stops both polls when the engine stops answering, until the next load', async () => {
    const b = new FakeBackend();
    let fail = false;
    b.handlers.audio_state = () => {
      if (fail) throw 'wątek audio nie odpowiada';
      return snapshot({ duration: 2, playing: true, position: 0.5 });
    };
    b.handlers.audio_spectrum = () => new Array(24).fill(0.5);
    const { engine } = await loaded(b);
    engine.setVisualizationActive(true);
    await vi.advanceTimersByTimeAsync(200);
    fail = true;
    await vi.advanceTimersByTimeAsync(100);
    const polls = [b.count('audio_state'), b.count('audio_spectrum')];
    await vi.advanceTimersByTimeAsync(1000);
    expect([b.count('audio_state'), b.count('audio_spectrum')]).toEqual(polls);
    expect(b.logs).toContain('error: utracono kontakt z silnikiem audio: wątek audio nie odpowiada');
    expect(engine.spectrum).toEqual([]);
    fail = false;
    await engine.load('/m/b.flac');
    await vi.advanceTimersByTimeAsync(100);
    expect(b.count('audio_state')).toBe(polls[0] + 1);
  });

  it('never has two state requests open, and repeated loads keep one poll', async () => {
    const b = new FakeBackend();
    let release: (() => void) | null = null;
    b.handlers.audio_state = () => new Promise((r) => (release = () => r(snapshot())));
    const { engine } = await loaded(b);
    await engine.load('/m/a.flac');
    await engine.load('/m/a.flac');
    await vi.advanceTimersByTimeAsync(1000);
    expect(b.count('audio_state')).toBe(1);
    release!();
    await vi.advanceTimersByTimeAsync(100);
    expect(b.count('audio_state')).toBe(2);
  });

  it('keeps the shown position under the finger while scrubbing, then seeks once', async () => {
    const b = new FakeBackend();
    let position = 0.4;
    b.handlers.audio_state = () => snapshot({ duration: 2, playing: true, position });
    const { engine } = await loaded(b);
    engine.play();
    await vi.advanceTimersByTimeAsync(400);
    engine.scrub(0.75);
    position = 0.8;
    await vi.advanceTimersByTimeAsync(500);
    expect(engine.position).toBe(1.5);
    engine.seek(0.75);
    expect(b.calls.filter(([c]) => c === 'audio_seek')).toEqual([['audio_seek', { seconds: 1.5 }]]);
    position = 1.6;
    await vi.advanceTimersByTimeAsync(400);
    expect(engine.position).toBe(1.6);
  });

  it('ends stopped with nothing loaded when a load fails, whatever the engine still reports', async () => {
    const b = new FakeBackend();
    // The engine keeps answering with the closed track's length and place.
    b.handlers.audio_state = () => snapshot({ duration: 2, playing: true, position: 1.2 });
    const { engine } = await loaded(b);
    engine.play();
    await vi.advanceTimersByTimeAsync(500);
    expect([engine.duration, engine.position]).toEqual([2, 1.2]);
    b.handlers.audio_load = () => {
      throw 'nieobsługiwany format pliku';
    };
    expect(await engine.load('/m/garbage.flac')).toBe(false);
    const shown = () => [engine.loaded, engine.playing, engine.stopped, engine.duration, engine.position];
    expect(shown()).toEqual([false, false, true, 0, 0]);
    expect(b.logs.at(-1)).toBe('error: nie udało się wczytać utworu: nieobsługiwany format pliku');
    await vi.advanceTimersByTimeAsync(500);
    expect(shown()).toEqual([false, false, true, 0, 0]);
  });
});

describe('EngineClient analysis poll', () => {
  it('polls the waveform in scope mode and drops answers that arrive after the visualisation stopped', async () => {
    const b = new FakeBackend();
    const pending: Array<() => void> = [];
    b.handlers.audio_waveform = () => new Promise((r) => pending.push(() => r(new Array(128).fill(0.25))));
    const engine = new EngineClient(b.deps);
    engine.scopeMode = true;
    engine.setVisualizationActive(true);
    expect(b.count('audio_waveform')).toBe(1); // at once
    await vi.advanceTimersByTimeAsync(100);
    expect(b.count('audio_waveform')).toBe(1); // never two open
    engine.setVisualizationActive(false);
    pending.shift()!();
    await vi.advanceTimersByTimeAsync(100);
    expect(engine.wave).toEqual([]);
    expect(b.count('audio_waveform')).toBe(1);
  });

  it('falls silent on an error and starts again only after off and on', async () => {
    const b = new FakeBackend();
    let fail = true;
    b.handlers.audio_spectrum = () => {
      if (fail) throw 'analizator niedostępny';
      return new Array(24).fill(0.1);
    };
    const engine = new EngineClient(b.deps);
    engine.setVisualizationActive(true);
    await vi.advanceTimersByTimeAsync(200);
    expect(b.count('audio_spectrum')).toBe(1);
    expect(b.logs).toEqual(['error: wizualizacja zamilkła: analizator niedostępny']);
    fail = false;
    engine.setVisualizationActive(true);
    await vi.advanceTimersByTimeAsync(200);
    expect(b.count('audio_spectrum')).toBe(1);
    engine.setVisualizationActive(false);
    engine.setVisualizationActive(true);
    await vi.advanceTimersByTimeAsync(70);
    expect(b.count('audio_spectrum')).toBe(4); // at once, then every 33 ms
    expect(engine.spectrum).toHaveLength(24);
  });
});
