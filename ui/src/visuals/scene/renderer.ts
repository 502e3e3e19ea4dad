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
