#version 300 es
// The canvas frame on screen: chromatic aberration, the bloom as a screen
// blend, a vignette and a faint dither against banding.
precision highp float;

in vec2 vUv;
out vec4 fragColor;

uniform sampler2D uImage;
uniform sampler2D uBloom;
uniform float uGlow;
uniform float uAberration;
uniform float uSeed;

float dither(vec2 p) {
  vec3 p3 = fract(vec3(p.xyx) * 0.1031);
  p3 += dot(p3, p3.yzx + 33.33);
  return fract((p3.x + p3.y) * p3.z);
}

void main() {
  vec2 off = vUv - 0.5;
  vec3 col = vec3(
      texture(uImage, vUv + off * uAberration).r,
      texture(uImage, vUv).g,
      texture(uImage, vUv - off * uAberration).b);
  vec3 bloom = texture(uBloom, vUv).rgb;
  col += (1.0 - col) * clamp(bloom * uGlow, 0.0, 1.0);
  col *= 1.0 - 0.9 * dot(off, off);
  col += (dither(gl_FragCoord.xy + uSeed * 17.0) - 0.5) * (2.0 / 320.0);
  fragColor = vec4(col, 1.0);
}
