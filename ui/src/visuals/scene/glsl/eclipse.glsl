// A planet in eclipse over a crowd, its rim ringed by the spectrum.

// Turns a colour about the grey axis: the hue moves, the brightness stays.
vec3 hueTurn(vec3 c, float a) {
  const vec3 k = vec3(0.57735);
  float ca = cos(a), sa = sin(a);
  return c * ca + cross(k, c) * sa + k * dot(k, c) * (1.0 - ca);
}

void main() {
  vec2 uv = (gl_FragCoord.xy - 0.5 * uRes) / uRes.y;
  float t = uTime;

  vec3 cyan, pink, third;
  float shift;
  if (uLook == 1) {
    cyan = vec3(1.0, 0.6, 0.1); pink = vec3(1.0, 0.1, 0.1); third = vec3(1.0, 0.85, 0.3);
    shift = 0.45 * sin(0.13 * t);
  } else if (uLook == 2) {
    cyan = vec3(0.5, 0.8, 1.0); pink = vec3(0.55, 0.4, 1.0); third = vec3(0.85, 0.95, 1.0);
    shift = 0.45 * sin(0.13 * t);
  } else {
    cyan = vec3(0.1, 0.8, 1.0); pink = vec3(1.0, 0.15, 0.7); third = vec3(0.55, 0.3, 1.0);
    shift = 0.12 * t;
  }
  vec3 tint = hueTurn(mix(cyan, pink, smoothstep(-0.25, 0.25, uv.x)), shift);

  // The planet: angle 0 at the top, growing clockwise.
  float r = length(uv - vec2(0.0, 0.03));
  float ang = atan(uv.x, uv.y - 0.03);

  // Sky.
  vec3 bottom = hueTurn(mix(cyan, pink, 0.5 + 0.5 * sin(0.07 * t + 1.0)), shift - 0.4) * 0.24;
  vec3 top = hueTurn(mix(pink, third, 0.5 + 0.5 * sin(0.09 * t)), shift + 0.6) * 0.09;
  float horizon = uv.y + 0.07 * sin(1.6 * uv.x + 0.21 * t) + 0.04 * sin(3.1 * uv.x - 0.13 * t);
  vec3 sky = mix(bottom, top, smoothstep(-0.5, 0.55, horizon))
      * (0.75 + 0.5 * fbm(uv * 1.3 + vec2(0.025 * t, 0.0), 0.04 * t));
  vec3 col = sky * (0.85 + 0.35 * uLevel);

  // Smoke around the planet.
  col += tint * fbm(uv * 2.4, 0.06 * t) * fbm(uv * 4.5 + 3.0, 0.09 * t) * 3.2
      * (1.0 - smoothstep(0.2, 1.0, r)) * (0.6 + uLevel);

  // Strands of light on both sides.
  float x = abs(uv.x);
  float sum = 0.0;
  for (int i = 0; i < 9; i++) {
    float fi = float(i);
    float y = -0.12 - 0.16 * sin(2.4 * x + 0.3 * fi - 0.5 * t) * (0.5 + 0.5 * fi / 9.0) - 0.012 * fi + 0.2 * x * x;
    float d = abs(uv.y - y - 0.1 * sin(5.0 * x + t + fi));
    sum += 0.0014 / (d + 0.0016);
  }
  sum *= smoothstep(0.35, 0.6, x) * (1.0 - smoothstep(0.7, 1.1, x));
  col += tint * sum * 0.3;

  // Rim colour, turning with the music.
  float spin = 0.35 * t + 0.4 * uPunch;
  float g = 0.5 + 0.5 * sin(ang + spin);
  float g2 = 0.5 + 0.5 * sin(2.0 * ang - 1.3 * spin);
  vec3 rim = hueTurn(mix(mix(cyan, pink, g), third, 0.45 * g2), shift + 0.5 * sin(3.0 * ang - 0.6 * t));

  // The dark planet with its bright rim and halo.
  float p = 1.0 - smoothstep(0.266, 0.27, r);
  float rf = fbm(uv * 6.0, 0.03 * t);
  vec3 rock = vec3(0.01, 0.012, 0.03) + rim * 0.05 * rf * rf;
  col = mix(col, rock, p);
  col += rim * (1.0 - smoothstep(0.0, 0.015, abs(r - 0.27))) * 0.9 * (0.6 + 1.4 * uLevel);
  col += rim * exp(-22.0 * max(r - 0.27, 0.0)) * 0.18 * (1.0 - p);

  // The spectrum ring: 220 cells, bass at the top, mirrored left and right.
  float cells = ang / (2.0 * PI) * 220.0;
  float cell = floor(cells);
  float within = abs(fract(cells) - 0.5);
  float u = abs(ang) / PI;
  float value = max(H(0.9 * u, 0.0), 0.5 * (H(0.9 * u - 0.02, 0.0) + H(0.9 * u + 0.02, 0.0)));
  float jitter = 0.7 + 0.5 * hash21(vec2(cell, floor(12.0 * t)));
  float len = (0.02 + value * 0.42 * jitter) * (1.0 + 0.4 * uPunch);
  const float inner = 0.305;
  float aa = 1.5 / uRes.y;
  float bar = smoothstep(inner, inner + aa, r) * (1.0 - smoothstep(inner + len - aa, inner + len, r))
      * (1.0 - smoothstep(0.2, 0.34, within));
  float along = clamp((r - inner) / len, 0.0, 1.0);
  vec3 barCol = rim * 1.5 + vec3(0.6) * (1.0 - along);
  col += barCol * 1.2 * bar;
  col += rim * 0.6 * bar * step(inner + len - 0.015, r);
  col += rim * exp(-9.0 * (r - inner)) * value * 0.18 * step(inner, r);

  // The crowd along the bottom, hands up here and there.
  float head = 0.05 + 0.045 * hash21(vec2(floor(26.0 * uv.x), 3.0)) + 0.012 * sin(40.0 * uv.x);
  float column = floor(uv.x * 38.0);
  float inColumn = fract(uv.x * 38.0);
  float hand = 0.0;
  if (hash21(vec2(column, 9.0)) >= 0.72 && abs(inColumn - 0.5) <= 0.125)
    hand = 0.07 + 0.09 * hash21(vec2(column, 11.0)) + 0.05 * uLevel * sin(6.0 * t + column);
  float edge = -0.5 + head + hand;
  col *= smoothstep(edge - aa, edge + aa, uv.y);

  // Dust.
  if (hash21(floor(uv * 300.0) + floor(2.0 * t)) >= 0.9985)
    col += tint * 0.6;

  fragColor = vec4(finish(col, uv * 0.7), 1.0);
}
