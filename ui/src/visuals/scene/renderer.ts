// The WebGL2 renderer of the screen window: GPU scenes fed with a spectrum
// history, and the bloom and composite pass for the canvas paints.
import { BLOOM_COMPOSITE, BLOOM_DOWN, BLOOM_UP, TRIANGLE_VERTEX } from './shaders';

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

/** Bands across and samples down in the spectrum history. */
export const HISTORY_SIZE = 64;
/** Scenes draw at no more than this many pixels, times `quality`. */
export const SCENE_PIXELS = 1_200_000;
/** How often a scene compiling in the background is checked. */
export const COMPILE_POLL_MS = 80;
export const BLOOM_LEVELS = 5;

/** Why a page draws no GPU passes: no WebGL2, or only on the processor. */
export const NO_CONTEXT = 'WebGL2 jest niedostępny albo działa tylko na procesorze';
const COMPLETION_STATUS_KHR = 0x91b1;

const SCENE_UNIFORMS = [
  'uRes',
  'uTime',
  'uTravel',
  'uLevel',
  'uPunch',
  'uHue',
  'uHead',
  'uLook',
  'uParam',
  'uHist',
] as const;
type SceneUniform = (typeof SCENE_UNIFORMS)[number];

interface Program {
  name: string;
  program: WebGLProgram;
  uniforms: Record<string, WebGLUniformLocation | null>;
}

/** A program whose shaders were handed to the driver and may still be compiling. */
interface Build {
  name: string;
  program: WebGLProgram;
  vertex: WebGLShader;
  fragment: WebGLShader;
}

interface Pending {
  build: Build;
  look: number;
  param: number;
}

interface Target {
  texture: WebGLTexture;
  framebuffer: WebGLFramebuffer;
  width: number;
  height: number;
}

interface Bloom {
  down: Program;
  up: Program;
  composite: Program;
}

/** What the shell knows of the machine's GPU. */
export interface GpuFacts {
  /** False when the machine has no GPU render node: any WebGL runs on the processor. */
  renderNode?: boolean;
  /**
   * Whether a GL context the shell made itself runs on a software rasteriser: what
   * the masked renderer name of the page's own context cannot tell. Absent: not known.
   */
  softwareGl?: boolean;
  /** Draw on a software rasteriser all the same (test runs of the scenes only). */
  allowSoftwareGl?: boolean;
}

const SOFTWARE_RENDERER = /llvmpipe|softpipe|swiftshader|software rasteri[sz]er/i;

/** Whether a renderer name is one of the CPU rasterisers GL stacks fall back to. */
export function softwareRenderer(name: string): boolean {
  return SOFTWARE_RENDERER.test(name);
}

/**
 * A WebGL2 context that draws on a GPU, and the name of its renderer. WebKit hands
 * out a context on a software rasteriser despite the performance-caveat flag, and
 * running the scenes and the bloom there costs more than a core, so such a context
 * is given back and refused like none.
 */
export function gpuContext(canvas: HTMLCanvasElement, facts: GpuFacts = {}): { gl: WebGL2RenderingContext; name: string } {
  const gl = canvas.getContext('webgl2', {
    alpha: false,
    antialias: false,
    powerPreference: 'high-performance',
    failIfMajorPerformanceCaveat: true,
  }) as WebGL2RenderingContext | null;
  if (!gl) throw new Error(NO_CONTEXT);
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const raw: unknown = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
  const name = typeof raw === 'string' && raw.trim() !== '' ? raw : 'nieznana';
  // The shell's answer, where it has one, outweighs the guess from the render node.
  const onProcessor = softwareRenderer(name) || (facts.softwareGl ?? facts.renderNode === false);
  if (onProcessor && !facts.allowSoftwareGl) {
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    throw new Error(NO_CONTEXT);
  }
  return { gl, name };
}

/** The size of bloom level i for a frame of the given size. */
export function bloomSize(width: number, height: number, level: number): [number, number] {
  return [Math.max(2, width >> (level + 1)), Math.max(2, height >> (level + 1))];
}

/** Stretches a spectrum of any length to the 64 history columns, as bytes. */
export function resampleBands(bands: readonly number[], out = new Uint8Array(HISTORY_SIZE)): Uint8Array {
  const n = bands.length;
  for (let t = 0; t < HISTORY_SIZE; t++) {
    let v = 0;
    if (n === 1) v = bands[0];
    else if (n > 1) {
      const pos = (t / (HISTORY_SIZE - 1)) * (n - 1);
      const i = Math.min(Math.floor(pos), n - 2);
      const f = pos - i;
      v = bands[i] * (1 - f) + bands[i + 1] * f;
    }
    const byte = Math.round(v * 255);
    out[t] = Number.isFinite(byte) ? Math.min(255, Math.max(0, byte)) : 0;
  }
  return out;
}

export class SceneRenderer {
  /** The renderer's name as the context reports it. */
  readonly renderer: string;
  /** Factor on the scene resolution, 0.4 to 1; it only ever falls. */
  quality = 1;
  onReady: () => void = () => {};
  onError: (message: string) => void = () => {};

  readonly #canvas: HTMLCanvasElement;
  readonly #scenes: (name: string) => string | undefined;
  readonly #gl: WebGL2RenderingContext;
  readonly #parallel: boolean;
  readonly #history: WebGLTexture;
  readonly #row = new Uint8Array(HISTORY_SIZE);
  #head = 0;
  #count = 0;
  #every = 1;

  readonly #cache = new Map<string, Program>();
  #current: Program | null = null;
  #look = 0;
  #param = 0;
  #pending: Pending | null = null;
  #poll: ReturnType<typeof setInterval> | null = null;

  #bloom: Bloom | null = null;
  #image: WebGLTexture | null = null;
  #targets: Target[] = [];
  /** Set once the bloom could not be built: the failure is reported once and posts stop. */
  #broken: string | null = null;
  #disposed = false;

  constructor(canvas: HTMLCanvasElement, scenes: (name: string) => string | undefined, gpu: GpuFacts = {}) {
    this.#canvas = canvas;
    this.#scenes = scenes;
    const { gl, name } = gpuContext(canvas, gpu);
    this.#gl = gl;
    this.renderer = name;
    this.#parallel = gl.getExtension('KHR_parallel_shader_compile') !== null;

    const history = gl.createTexture();
    if (!history) throw new Error('nie udało się utworzyć tekstury widma');
    this.#history = history;
    gl.bindTexture(gl.TEXTURE_2D, history);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texImage2D(
      gl.TEXTURE_2D,
      0,
      gl.R8,
      HISTORY_SIZE,
      HISTORY_SIZE,
      0,
      gl.RED,
      gl.UNSIGNED_BYTE,
      new Uint8Array(HISTORY_SIZE * HISTORY_SIZE),
    );
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.REPEAT);
  }

  /** Row of the newest sample in the history (what scenes read as `uHead`). */
  get head(): number {
    return this.#head;
  }

  /** Name of the scene being drawn, null before the first one is ready. */
  get current(): string | null {
    return this.#current?.name ?? null;
  }

  /** Name of the scene still compiling in the background, if any. */
  get compiling(): string | null {
    return this.#pending?.build.name ?? null;
  }

  /**
   * Selects a scene. A cached program switches at once; a new one compiles in
   * the background where the driver can, while the previous scene keeps drawing,
   * and `onReady` tells when it took over.
   */
  scene(name: string, look: number, param = 0, every = 1): void {
    if (this.#disposed) return;
    const source = this.#scenes(name);
    if (source === undefined) throw new Error(`brak sceny „${name}” — pakiet wizualizacji nie jest zainstalowany`);
    this.#every = Math.max(1, Math.floor(Number.isFinite(every) ? every : 1));

    const cached = this.#cache.get(name);
    if (cached) {
      this.#abandon();
      this.#current = cached;
      this.#look = look;
      this.#param = param;
      return;
    }
    if (this.#pending?.build.name === name) {
      this.#pending.look = look;
      this.#pending.param = param;
      return;
    }
    this.#abandon();
    const build = this.#start(name, TRIANGLE_VERTEX, source);
    if (!this.#parallel) {
      // Without background compilation the failure belongs to this call.
      const program = this.#finish(build, SCENE_UNIFORMS);
      this.#cache.set(name, program);
      this.#current = program;
      this.#look = look;
      this.#param = param;
      return;
    }
    this.#pending = { build, look, param };
    this.#poll = setInterval(() => this.#check(), COMPILE_POLL_MS);
  }

  /** Adds one spectrum sample; only every `every`-th enters the history. */
  push(bands: readonly number[]): void {
    if (this.#disposed) return;
    if (++this.#count < this.#every) return;
    this.#count = 0;
    resampleBands(bands, this.#row);
    this.#head = (this.#head + 1) % HISTORY_SIZE;
    const gl = this.#gl;
    gl.bindTexture(gl.TEXTURE_2D, this.#history);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, this.#head, HISTORY_SIZE, 1, gl.RED, gl.UNSIGNED_BYTE, this.#row);
  }

  /** Draws the current scene; nothing before a scene is ready. */
  render(frame: SceneFrame): void {
    const program = this.#current;
    if (this.#disposed || !program) return;
    const gl = this.#gl;
    const canvas = this.#canvas;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    const ratio = globalThis.devicePixelRatio || 1;
    const scale = Math.min(ratio, Math.sqrt(SCENE_PIXELS / (width * height))) * this.quality;
    const w = Math.max(2, Math.round(width * scale));
    const h = Math.max(2, Math.round(height * scale));
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;

    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, w, h);
    gl.disable(gl.BLEND);
    gl.useProgram(program.program);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.#history);
    const u = program.uniforms as Record<SceneUniform, WebGLUniformLocation | null>;
    gl.uniform2f(u.uRes, w, h);
    gl.uniform1f(u.uTime, frame.time);
    gl.uniform1f(u.uTravel, frame.travel);
    gl.uniform1f(u.uLevel, frame.level);
    gl.uniform1f(u.uPunch, frame.punch);
    gl.uniform1f(u.uHue, frame.hue / 360);
    gl.uniform1f(u.uHead, this.#head);
    gl.uniform1i(u.uLook, this.#look);
    gl.uniform1f(u.uParam, this.#param);
    gl.uniform1i(u.uHist, 0);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
  }

  /** Shows a 2D canvas through the bloom and composite pass. */
  post(canvas: HTMLCanvasElement, options: PostOptions): void {
    const width = canvas.width;
    const height = canvas.height;
    if (this.#disposed || this.#broken !== null || width < 2 || height < 2) return;
    let bloom: Bloom;
    let targets: Target[];
    try {
      bloom = this.#bloom ?? (this.#bloom = this.#buildBloom());
      targets = this.#targetsFor(width, height);
      this.#upload(canvas);
    } catch (e) {
      // A broken bloom would fail every later frame the same way: report it once
      // as a scene failure, so the page gives up the GPU, and stop posting.
      this.#broken = e instanceof Error ? e.message : String(e);
      this.onError(this.#broken);
      return;
    }
    const gl = this.#gl;
    const image = this.#image!;
    if (this.#canvas.width !== width) this.#canvas.width = width;
    if (this.#canvas.height !== height) this.#canvas.height = height;
    gl.disable(gl.BLEND);
    gl.activeTexture(gl.TEXTURE0);

    const glow = options.glow > 0 ? options.glow : 0;
    if (glow > 0) {
      gl.useProgram(bloom.down.program);
      gl.uniform1i(bloom.down.uniforms.uSrc, 0);
      let src = image;
      let srcW = width;
      let srcH = height;
      for (let i = 0; i < targets.length; i++) {
        const dst = targets[i];
        gl.bindFramebuffer(gl.FRAMEBUFFER, dst.framebuffer);
        gl.viewport(0, 0, dst.width, dst.height);
        gl.bindTexture(gl.TEXTURE_2D, src);
        gl.uniform2f(bloom.down.uniforms.uTexel, 1 / srcW, 1 / srcH);
        gl.uniform1f(bloom.down.uniforms.uBright, i === 0 ? 1 : 0);
        gl.drawArrays(gl.TRIANGLES, 0, 3);
        src = dst.texture;
        srcW = dst.width;
        srcH = dst.height;
      }
      gl.useProgram(bloom.up.program);
      gl.uniform1i(bloom.up.uniforms.uSrc, 0);
      gl.enable(gl.BLEND);
      gl.blendFunc(gl.ONE, gl.ONE);
      for (let i = targets.length - 1; i > 0; i--) {
        const from = targets[i];
        const onto = targets[i - 1];
        gl.bindFramebuffer(gl.FRAMEBUFFER, onto.framebuffer);
        gl.viewport(0, 0, onto.width, onto.height);
        gl.bindTexture(gl.TEXTURE_2D, from.texture);
        gl.uniform2f(bloom.up.uniforms.uTexel, 1 / from.width, 1 / from.height);
        gl.drawArrays(gl.TRIANGLES, 0, 3);
      }
      gl.disable(gl.BLEND);
    }

    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, width, height);
    gl.useProgram(bloom.composite.program);
    const u = bloom.composite.uniforms;
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, image);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, glow > 0 ? targets[0].texture : image);
    gl.activeTexture(gl.TEXTURE0);
    gl.uniform1i(u.uImage, 0);
    gl.uniform1i(u.uBloom, 1);
    gl.uniform1f(u.uGlow, glow);
    gl.uniform1f(u.uAberration, (0.0006 + options.punch * 0.005) * 2);
    gl.uniform1f(u.uSeed, options.seed);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
  }

  /** Deletes every program, texture and framebuffer and releases the context. */
  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    const gl = this.#gl;
    this.#abandon();
    for (const p of this.#cache.values()) gl.deleteProgram(p.program);
    this.#cache.clear();
    this.#current = null;
    if (this.#bloom) {
      gl.deleteProgram(this.#bloom.down.program);
      gl.deleteProgram(this.#bloom.up.program);
      gl.deleteProgram(this.#bloom.composite.program);
      this.#bloom = null;
    }
    this.#dropTargets();
    if (this.#image) gl.deleteTexture(this.#image);
    this.#image = null;
    gl.deleteTexture(this.#history);
    gl.getExtension('WEBGL_lose_context')?.loseContext();
  }

  // ---- programs ----

  #start(name: string, vertexSource: string, fragmentSource: string): Build {
    const gl = this.#gl;
    const program = gl.createProgram();
    if (!program) throw new Error('nie udało się utworzyć programu');
    const vertex = gl.createShader(gl.VERTEX_SHADER);
    const fragment = gl.createShader(gl.FRAGMENT_SHADER);
    if (!vertex || !fragment) {
      if (vertex) gl.deleteShader(vertex);
      if (fragment) gl.deleteShader(fragment);
      gl.deleteProgram(program);
      throw new Error('nie udało się utworzyć shadera');
    }
    gl.shaderSource(vertex, vertexSource);
    gl.shaderSource(fragment, fragmentSource);
    gl.compileShader(vertex);
    gl.compileShader(fragment);
    gl.attachShader(program, vertex);
    gl.attachShader(program, fragment);
    gl.linkProgram(program);
    return { name, program, vertex, fragment };
  }

  /** Checks a finished build; throws with the compiler's or linker's log. */
  #finish(build: Build, uniforms: readonly string[]): Program {
    const gl = this.#gl;
    const { name, program, vertex, fragment } = build;
    let failure: string | null = null;
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      for (const shader of [vertex, fragment]) {
        if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
          failure = `shader „${name}”: ${(gl.getShaderInfoLog(shader) ?? '').trim()}`;
          break;
        }
      }
      failure ??= `łączenie „${name}”: ${(gl.getProgramInfoLog(program) ?? '').trim()}`;
    }
    gl.deleteShader(vertex);
    gl.deleteShader(fragment);
    if (failure !== null) {
      gl.deleteProgram(program);
      throw new Error(failure);
    }
    const locations: Record<string, WebGLUniformLocation | null> = {};
    for (const u of uniforms) locations[u] = gl.getUniformLocation(program, u);
    return { name, program, uniforms: locations };
  }

  #check(): void {
    const pending = this.#pending;
    if (!pending) return this.#stopPolling();
    const gl = this.#gl;
    if (!gl.getProgramParameter(pending.build.program, COMPLETION_STATUS_KHR)) return;
    this.#pending = null;
    this.#stopPolling();
    let program: Program;
    try {
      program = this.#finish(pending.build, SCENE_UNIFORMS);
    } catch (e) {
      this.#cache.delete(pending.build.name);
      this.onError(e instanceof Error ? e.message : String(e));
      return;
    }
    this.#cache.set(program.name, program);
    this.#current = program;
    this.#look = pending.look;
    this.#param = pending.param;
    this.onReady();
  }

  /** Drops the scene still compiling, if any. */
  #abandon(): void {
    this.#stopPolling();
    const pending = this.#pending;
    if (!pending) return;
    this.#pending = null;
    const gl = this.#gl;
    gl.deleteShader(pending.build.vertex);
    gl.deleteShader(pending.build.fragment);
    gl.deleteProgram(pending.build.program);
  }

  #stopPolling(): void {
    if (this.#poll !== null) clearInterval(this.#poll);
    this.#poll = null;
  }

  // ---- bloom ----

  #buildBloom(): Bloom {
    const built: Program[] = [];
    const gl = this.#gl;
    try {
      const make = (name: string, source: string, uniforms: string[]) => {
        const p = this.#finish(this.#start(name, TRIANGLE_VERTEX, source), uniforms);
        built.push(p);
        return p;
      };
      return {
        down: make('bloom-down', BLOOM_DOWN, ['uSrc', 'uTexel', 'uBright']),
        up: make('bloom-up', BLOOM_UP, ['uSrc', 'uTexel']),
        composite: make('bloom-composite', BLOOM_COMPOSITE, ['uImage', 'uBloom', 'uGlow', 'uAberration', 'uSeed']),
      };
    } catch (e) {
      for (const p of built) gl.deleteProgram(p.program);
      throw e;
    }
  }

  #texture(): WebGLTexture | null {
    const gl = this.#gl;
    const texture = gl.createTexture();
    if (!texture) return null;
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return texture;
  }

  /** The five bloom levels for a frame size, rebuilt only when a size changes. */
  #targetsFor(width: number, height: number): Target[] {
    const same =
      this.#targets.length === BLOOM_LEVELS &&
      this.#targets.every((t, i) => {
        const [w, h] = bloomSize(width, height, i);
        return t.width === w && t.height === h;
      });
    if (same) return this.#targets;
    this.#dropTargets();
    const gl = this.#gl;
    for (let i = 0; i < BLOOM_LEVELS; i++) {
      const [w, h] = bloomSize(width, height, i);
      const texture = this.#texture();
      const framebuffer = gl.createFramebuffer();
      if (!texture || !framebuffer) {
        if (texture) gl.deleteTexture(texture);
        if (framebuffer) gl.deleteFramebuffer(framebuffer);
        this.#dropTargets();
        throw new Error('nie udało się utworzyć celu renderowania');
      }
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
      gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
      this.#targets.push({ texture, framebuffer, width: w, height: h });
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    return this.#targets;
  }

  #dropTargets(): void {
    const gl = this.#gl;
    for (const t of this.#targets) {
      gl.deleteFramebuffer(t.framebuffer);
      gl.deleteTexture(t.texture);
    }
    this.#targets = [];
  }

  /** Uploads the 2D canvas, flipped so that its top row lands at the top. */
  #upload(canvas: HTMLCanvasElement): void {
    const gl = this.#gl;
    if (!this.#image) {
      this.#image = this.#texture();
      if (!this.#image) throw new Error('nie udało się utworzyć tekstury obrazu');
    }
    gl.bindTexture(gl.TEXTURE_2D, this.#image);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, canvas);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
  }
}

/** What the screen feeds the animation loop from its latest sample. */
export interface SceneInputs {
  level: number;
  punch: number;
  hue: number;
}

/** The animation-frame source of the loop; the page's own by default. */
export interface FrameClock {
  now(): number;
  request(callback: (now: number) => void): number;
  cancel(id: number): void;
}

const pageClock: FrameClock = {
  now: () => performance.now(),
  request: (callback) => requestAnimationFrame(callback),
  cancel: (id) => cancelAnimationFrame(id),
};

const FRAME_CAP = 0.1;
const MEAN_START = 1 / 60;
const SLOW_MEAN = 0.024;
const QUALITY_STEP = 0.85;
export const QUALITY_FLOOR = 0.4;

/**
 * The animation-frame loop of a shown GPU scene: frame time, the quality
 * controller, time and travel, one render per frame while the page is visible.
 */
export class SceneLoop {
  /** Seconds of running visualisation since the last start. */
  time = 0;
  travel = 0;
  /** Mean frame time in seconds, as the quality controller sees it. */
  mean = MEAN_START;

  readonly #renderer: SceneRenderer;
  readonly #inputs: () => SceneInputs;
  readonly #hidden: () => boolean;
  readonly #clock: FrameClock;
  #frame: number | null = null;
  #last = 0;

  constructor(
    renderer: SceneRenderer,
    inputs: () => SceneInputs,
    hidden: () => boolean = () => document.hidden,
    clock: FrameClock = pageClock,
  ) {
    this.#renderer = renderer;
    this.#inputs = inputs;
    this.#hidden = hidden;
    this.#clock = clock;
  }

  get running(): boolean {
    return this.#frame !== null;
  }

  /** Starts (or restarts) the loop with time, travel and the mean frame time reset. */
  start(): void {
    this.stop();
    this.time = 0;
    this.travel = 0;
    this.mean = MEAN_START;
    this.#last = this.#clock.now();
    this.#frame = this.#clock.request((now) => this.#tick(now));
  }

  stop(): void {
    if (this.#frame !== null) this.#clock.cancel(this.#frame);
    this.#frame = null;
  }

  /** Goes on after a stop with time, travel and the mean frame time kept. */
  resume(): void {
    if (this.#frame !== null) return;
    this.#last = this.#clock.now();
    this.#frame = this.#clock.request((now) => this.#tick(now));
  }

  /** Renders one still frame at the current time (a scene was selected or became ready). */
  still(): void {
    this.#renderer.render(this.#frameOf(this.#inputs()));
  }

  #tick(now: number): void {
    this.#frame = this.#clock.request((next) => this.#tick(next));
    const dt = Math.min(FRAME_CAP, Math.max(0, (now - this.#last) / 1000));
    this.#last = now;
    if (this.#hidden()) return;
    const renderer = this.#renderer;
    this.mean = this.mean * 0.95 + dt * 0.05;
    if (this.mean > SLOW_MEAN && renderer.quality > QUALITY_FLOOR) {
      renderer.quality = Math.max(QUALITY_FLOOR, renderer.quality * QUALITY_STEP);
      this.mean = MEAN_START;
    }
    const inputs = this.#inputs();
    this.time += dt;
    this.travel += dt * (0.7 + inputs.level * 4 + inputs.punch * 6);
    renderer.render(this.#frameOf(inputs));
  }

  #frameOf(inputs: SceneInputs): SceneFrame {
    return { time: this.time, travel: this.travel, level: inputs.level, punch: inputs.punch, hue: inputs.hue };
  }
}
