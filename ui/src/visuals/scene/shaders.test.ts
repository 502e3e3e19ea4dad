import { describe, expect, it } from 'vitest';
import { ECLIPSE_SCENE, SCENE_PRELUDE } from './shaders';

// Pack scenes are written against the header: each of these must stay declared
// under its name and type, whatever the built-in scene happens to use.
describe('SCENE_PRELUDE', () => {
  it('starts as GLSL ES 3.00 with high precision and the fragColor output', () => {
    expect(SCENE_PRELUDE.startsWith('#version 300 es\n')).toBe(true);
    expect(SCENE_PRELUDE).toMatch(/precision highp float;/);
    expect(SCENE_PRELUDE).toMatch(/precision highp int;/);
    expect(SCENE_PRELUDE).toMatch(/out vec4 fragColor;/);
    expect(SCENE_PRELUDE).toMatch(/#define PI 3\.14159265\b/);
    expect(SCENE_PRELUDE).not.toMatch(/void main\s*\(/);
  });

  it.each([
    ['vec2', 'uRes'],
    ['float', 'uTime'],
    ['float', 'uTravel'],
    ['float', 'uLevel'],
    ['float', 'uPunch'],
    ['float', 'uHue'],
    ['float', 'uHead'],
    ['int', 'uLook'],
    ['float', 'uParam'],
    ['sampler2D', 'uHist'],
  ])('declares uniform %s %s', (type, name) => {
    expect(SCENE_PRELUDE).toMatch(new RegExp(`^uniform ${type} ${name};`, 'm'));
  });

  it.each([
    ['float', 'H', 'float x, float ago'],
    ['mat2', 'rot', 'float a'],
    ['float', 'hash21', 'vec2 p'],
    ['float', 'sdBox', 'vec2 p, vec2 b'],
    ['float', 'sdBox', 'vec3 p, vec3 b'],
    ['float', 'sdRoundBox', 'vec3 p, vec3 b, float r'],
    ['float', 'hash31', 'vec3 p'],
    ['float', 'n3', 'vec3 p'],
    ['float', 'fbm', 'vec3 p'],
    ['vec3', 'hsv', 'float h'],
    ['float', 'gridLine', 'float v'],
    ['vec3', 'trio', 'float t'],
    ['float', 'segDist', 'vec2 p, vec2 a, vec2 b'],
    ['vec3', 'pal', 'float t'],
    ['vec3', 'finish', 'vec3 col, vec2 uv'],
  ])('defines %s %s(%s)', (type, name, params) => {
    expect(SCENE_PRELUDE).toContain(`\n${type} ${name}(${params}) {`);
  });

  it('reads the history with an explicit level-0 lookup', () => {
    expect(SCENE_PRELUDE).toMatch(/textureLod\(uHist, [^;]*\(uHead - ago \+ 0\.5\) \/ 64\.0\), 0\.0\)/);
  });
});

describe('ECLIPSE_SCENE', () => {
  it('is the header, a line break and the scene, which defines main', () => {
    expect(ECLIPSE_SCENE.startsWith(`${SCENE_PRELUDE}\n`)).toBe(true);
    expect(ECLIPSE_SCENE.slice(SCENE_PRELUDE.length)).toMatch(/void main\(\) \{/);
  });
});
