// The shader header every scene is prefixed with, the built-in scene and the
// shaders of the bloom pass. The GLSL lives in glsl/ so that it can also be
// checked offline.
import prelude from './glsl/prelude.glsl?raw';
import eclipse from './glsl/eclipse.glsl?raw';
import triangle from './glsl/triangle.vert?raw';
import bloomDown from './glsl/bloom_down.frag?raw';
import bloomUp from './glsl/bloom_up.frag?raw';
import composite from './glsl/composite.frag?raw';

/** Uniforms and helpers shared by every scene (GLSL ES 3.00, ends without main). */
export const SCENE_PRELUDE: string = prelude;

/** A scene's complete source: the prelude, a line break, the scene's own text. */
export function sceneSource(text: string): string {
  return `${SCENE_PRELUDE}\n${text}`;
}

/** The built-in scene, prelude included. */
export const ECLIPSE_SCENE: string = sceneSource(eclipse);

/** The vertex shader of every pass: one oversized triangle from the vertex index. */
export const TRIANGLE_VERTEX: string = triangle;

export const BLOOM_DOWN: string = bloomDown;
export const BLOOM_UP: string = bloomUp;
export const BLOOM_COMPOSITE: string = composite;
