#version 300 es
// The header of every scene: the uniforms the renderer sets each frame and the
// helpers scenes share. A scene's own text follows and defines main().
precision highp float;
precision highp int;

#define PI 3.14159265

out vec4 fragColor;

uniform vec2 uRes;          // drawing-buffer size in pixels
uniform float uTime;        // seconds of running visualisation
uniform float uTravel;      // camera travel, faster with level and punch
uniform float uLevel;       // 0..1
uniform float uPunch;
uniform float uHue;         // 0..1
uniform float uHead;        // history row of the newest spectrum, 0..63
uniform int uLook;          // 0 neon, 1 ember, 2 ice
uniform float uParam;       // the preset's count parameter
uniform sampler2D uHist;    // 64 bands across, 64 samples down

// Band x (0 bass .. 1 treble) `ago` samples back. An explicit level-0 lookup
// needs no derivatives, so it stays valid inside loops with early exits.
float H(float x, float ago) {
  return textureLod(uHist, vec2(clamp(x, 0.0, 1.0), (uHead - ago + 0.5) / 64.0), 0.0).r;
}

mat2 rot(float a) {
  float c = cos(a), s = sin(a);
  return mat2(c, -s, s, c);
}

float hash21(vec2 p) {
  vec3 p3 = fract(p.xyx * 0.1031);
  p3 += dot(p3, p3.yzx + 33.33);
  return fract((p3.x + p3.y) * p3.z);
}

float sdBox(vec2 p, vec2 b) {
  vec2 q = abs(p) - b;
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0);
}

float sdBox(vec3 p, vec3 b) {
  vec3 q = abs(p) - b;
  return length(max(q, 0.0)) + min(max(q.x, max(q.y, q.z)), 0.0);
}

float sdRoundBox(vec2 p, vec2 b, float r) {
  vec2 q = abs(p) - b + r;
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
}

float sdRoundBox(vec3 p, vec3 b, float r) {
  vec3 q = abs(p) - b + r;
  return length(max(q, 0.0)) + min(max(q.x, max(q.y, q.z)), 0.0) - r;
}

float hash31(vec3 p) {
  p = fract(p * 0.1031);
  p += dot(p, p.zyx + 31.32);
  return fract((p.x + p.y) * p.z);
}

float n3(vec3 p) {
  vec3 i = floor(p);
  vec3 f = fract(p);
  vec3 u = f * f * (3.0 - 2.0 * f);
  float a = mix(hash31(i), hash31(i + vec3(1.0, 0.0, 0.0)), u.x);
  float b = mix(hash31(i + vec3(0.0, 1.0, 0.0)), hash31(i + vec3(1.0, 1.0, 0.0)), u.x);
  float c = mix(hash31(i + vec3(0.0, 0.0, 1.0)), hash31(i + vec3(1.0, 0.0, 1.0)), u.x);
  float d = mix(hash31(i + vec3(0.0, 1.0, 1.0)), hash31(i + vec3(1.0, 1.0, 1.0)), u.x);
  return mix(mix(a, b, u.y), mix(c, d, u.y), u.z);
}

float fbm(vec3 p) {
  float v = 0.0;
  float a = 0.5;
  for (int i = 0; i < 4; i++) {
    v += a * n3(p);
    p = p * 2.03 + vec3(1.7, 9.2, 3.1);
    a *= 0.5;
  }
  return v;
}

// A 2D field drifting through the third dimension.
float fbm(vec2 p, float z) {
  return fbm(vec3(p, z));
}

vec3 hsv(float h) {
  return clamp(abs(fract(h + vec3(0.0, 2.0 / 3.0, 1.0 / 3.0)) * 6.0 - 3.0) - 1.0, 0.0, 1.0);
}

float gridLine(float v) {
  float fw = fwidth(v);
  float w = fw * 1.5 + 0.035;
  float d = abs(fract(v) - 0.5);
  return smoothstep(0.5 - w, 0.5, d) * (1.0 - smoothstep(0.3, 0.7, fw));
}

vec3 trio(float t) {
  vec3 a, b, c;
  if (uLook == 1) {
    a = vec3(1.0, 0.12, 0.08); b = vec3(1.0, 0.5, 0.1); c = vec3(1.0, 0.9, 0.35);
  } else if (uLook == 2) {
    a = vec3(0.1, 0.3, 1.0); b = vec3(0.55, 0.35, 1.0); c = vec3(1.0, 0.35, 0.75);
  } else {
    a = vec3(0.1, 0.8, 1.0); b = vec3(0.5, 0.3, 1.0); c = vec3(1.0, 0.2, 0.7);
  }
  return mix(mix(a, b, smoothstep(0.0, 0.5, t)), c, smoothstep(0.5, 1.0, t));
}

float segDist(vec2 p, vec2 a, vec2 b) {
  vec2 pa = p - a, ba = b - a;
  float h = clamp(dot(pa, ba) / max(dot(ba, ba), 1e-12), 0.0, 1.0);
  return length(pa - ba * h);
}

vec3 pal(float t) {
  vec3 a, b, d;
  float drift;
  if (uLook == 1) {
    a = vec3(0.55, 0.32, 0.2); b = vec3(0.5, 0.32, 0.2); d = vec3(0.0, 0.1, 0.2); drift = uHue * 0.15;
  } else if (uLook == 2) {
    a = vec3(0.35, 0.5, 0.62); b = vec3(0.35, 0.42, 0.4); d = vec3(0.5, 0.55, 0.65); drift = uHue * 0.15;
  } else {
    a = vec3(0.5); b = vec3(0.5); d = vec3(0.0, 0.33, 0.67); drift = uHue;
  }
  return a + b * cos(2.0 * PI * (t + d + drift));
}

vec3 finish(vec3 col, vec2 uv) {
  col *= 1.0 - 0.35 * dot(uv, uv);
  col = 1.0 - exp(-max(col, 0.0) * 0.95);
  return pow(col, vec3(1.05));
}
