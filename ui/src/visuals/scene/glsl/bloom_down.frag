#version 300 es
// One step down the bloom pyramid: a 13-tap average; the first step keeps only
// the bright light.
precision highp float;

in vec2 vUv;
out vec4 fragColor;

uniform sampler2D uSrc;
uniform vec2 uTexel;   // one texel of the source
uniform float uBright; // 1 on the first step

void main() {
  vec2 t = uTexel;
  vec3 c = texture(uSrc, vUv).rgb * 0.125;
  c += (texture(uSrc, vUv + t * vec2(-2.0, -2.0)).rgb + texture(uSrc, vUv + t * vec2(2.0, -2.0)).rgb
      + texture(uSrc, vUv + t * vec2(-2.0, 2.0)).rgb + texture(uSrc, vUv + t * vec2(2.0, 2.0)).rgb) * 0.03125;
  c += (texture(uSrc, vUv + t * vec2(-2.0, 0.0)).rgb + texture(uSrc, vUv + t * vec2(2.0, 0.0)).rgb
      + texture(uSrc, vUv + t * vec2(0.0, -2.0)).rgb + texture(uSrc, vUv + t * vec2(0.0, 2.0)).rgb) * 0.0625;
  c += (texture(uSrc, vUv + t * vec2(-1.0, -1.0)).rgb + texture(uSrc, vUv + t * vec2(1.0, -1.0)).rgb
      + texture(uSrc, vUv + t * vec2(-1.0, 1.0)).rgb + texture(uSrc, vUv + t * vec2(1.0, 1.0)).rgb) * 0.125;
  if (uBright > 0.5)
    c *= smoothstep(0.22, 0.75, max(c.r, max(c.g, c.b)));
  fragColor = vec4(c, 1.0);
}
