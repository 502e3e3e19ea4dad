// Test-only: puts the screen's GPU renderer into a page of the real web view, so
// the end-to-end tests can drive it without the screen page. Never part of the
// shipped bundle: built on demand by the tests with vite.config.mjs beside it.
import { SceneLoop, SceneRenderer } from '../../../ui/src/visuals/scene/renderer';
import { ECLIPSE_SCENE, SCENE_PRELUDE } from '../../../ui/src/visuals/scene/shaders';

/** Lets the renderer run on a software rasteriser, as these tests do under Xvfb. */
export const SOFTWARE_GL = { allowSoftwareGl: true };

export { ECLIPSE_SCENE, SCENE_PRELUDE, SceneLoop, SceneRenderer };

interface Invoke {
  (name: string, args?: unknown): Promise<unknown>;
}

export interface Probe {
  renderer: SceneRenderer;
  loop: SceneLoop;
  frames: number;
  samples: number;
  errors: string[];
  ready: number;
  level: number;
  punch: number;
  hue: number;
  stop(): void;
}

/** Covers the page with a canvas drawing the eclipse scene from the back end's spectrum. */
export function start(look: number, invoke: Invoke): Probe {
  const canvas = document.createElement('canvas');
  canvas.setAttribute('data-probe', 'scene');
  canvas.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;z-index:99999;background:#000';
  document.body.append(canvas);
  // The renderer itself is under test here, on whatever GL the machine has.
  const renderer = new SceneRenderer(canvas, (name) => (name === 'eclipse' ? ECLIPSE_SCENE : undefined), SOFTWARE_GL);
  const probe: Probe = {
    renderer,
    loop: undefined as unknown as SceneLoop,
    frames: 0,
    samples: 0,
    errors: [],
    ready: 0,
    level: 0,
    punch: 0,
    hue: 96,
    stop: () => {},
  };
  const loop = new SceneLoop(renderer, () => probe, () => document.hidden);
  probe.loop = loop;
  const render = renderer.render.bind(renderer);
  renderer.render = (frame) => {
    probe.frames++;
    render(frame);
  };
  renderer.onError = (m) => probe.errors.push(m);
  renderer.onReady = () => {
    probe.ready++;
    loop.still();
  };
  renderer.scene('eclipse', look);
  // The screen's reaction values, from the 33 ms samples.
  let busy = false;
  const timer = setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      const bands = (await invoke('audio_spectrum')) as number[];
      const n = bands.length ? bands.reduce((a, b) => a + b, 0) / bands.length : 0;
      probe.level += n > probe.level ? (n - probe.level) / 2 : (n - probe.level) * 0.12;
      probe.punch = Math.max(probe.punch * 0.88, Math.max(0, n - probe.level) * 4);
      probe.hue = (probe.hue + 0.25 + probe.punch * 3) % 360;
      renderer.push(bands);
      probe.samples++;
    } catch (e) {
      probe.errors.push(String(e));
    } finally {
      busy = false;
    }
  }, 33);
  loop.start();
  probe.stop = () => {
    clearInterval(timer);
    loop.stop();
  };
  return probe;
}
