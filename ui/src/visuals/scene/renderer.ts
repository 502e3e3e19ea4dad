// The WebGL2 renderer of the screen window: GPU scenes fed with a spectrum
// history, and the bloom and composite pass for the canvas paints.
// Stand-in until the renderer lands: construction fails, so the screen falls
// back to canvas paints.

export interface SceneFrame {
  time: number;
  travel: number;
  level: number;
  punch: number;
  hue: number;
}

export interface PostOptions {
  glow: number;
  punch: number;
  seed: number;
}

export class SceneRenderer {
  /** The renderer's name as the context reports it. */
  readonly renderer: string = 'nieznana';
  /** Factor on the scene resolution, 0.4 to 1; it only ever falls. */
  quality = 1;
  onReady: () => void = () => {};
  onError: (message: string) => void = () => {};

  constructor(canvas: HTMLCanvasElement, scenes: (name: string) => string | undefined) {
    void canvas;
    void scenes;
    throw new Error('WebGL2 jest niedostępny albo działa tylko na procesorze');
  }

  scene(name: string, look: number, param = 0, every = 1): void {
    void name;
    void look;
    void param;
    void every;
  }
  push(bands: readonly number[]): void {
    void bands;
  }
  render(frame: SceneFrame): void {
    void frame;
  }
  post(canvas: HTMLCanvasElement, options: PostOptions): void {
    void canvas;
    void options;
  }
  dispose(): void {}
}

/** What the screen feeds the animation loop from its latest sample. */
export interface SceneInputs {
  level: number;
  punch: number;
  hue: number;
}

/**
 * The animation-frame loop of a shown GPU scene: frame time, the quality
 * controller, time and travel, one render per frame while the page is visible.
 */
export class SceneLoop {
  constructor(renderer: SceneRenderer, inputs: () => SceneInputs, hidden: () => boolean = () => document.hidden) {
    void renderer;
    void inputs;
    void hidden;
  }
  /** Starts (or restarts) the loop with time, travel and the mean frame time reset. */
  start(): void {}
  stop(): void {}
  /** Renders one still frame at the current time (a scene was selected or became ready). */
  still(): void {}
}
