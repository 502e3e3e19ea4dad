// Curtains of light hanging over a waving base line, brighter where their band is loud.
import { alpha, at, count, hsla, num, wrapHue, type Terms } from './terms';

export function aurora(t: Terms): void {
  const { ctx, bands, w, h, mid, level } = t;
  const layers = count(t.preset.layers, 4);
  const spread = num(t.preset.hue?.spread, 60);
  const cw = Math.max(3, Math.round(w / 110));
  const cols = Math.ceil(w / cw);
  const tau = t.frame * 0.012;
  const foot = mid * 0.05;
  alpha(ctx, 1);
  for (let e = 0; e < layers; e++) {
    for (let k = 0; k < cols; k++) {
      const r = cols > 1 ? k / (cols - 1) : 0;
      const v = at(bands, r);
      const base =
        h *
        (0.64 +
          0.04 * e +
          Math.sin(5.2 * r + tau * (0.8 + 0.3 * e) + 1.7 * e) * 0.09 +
          Math.sin(11.3 * r - 1.4 * tau + e) * 0.035);
      const tall = mid * (0.16 + v * 0.62 + level * 0.2);
      const top = base - tall;
      const span = tall + foot;
      const hue = wrapHue(t.hue + e * spread * 0.5 + r * spread);
      const g = ctx.createLinearGradient(0, top, 0, base + foot);
      g.addColorStop(0, hsla(hue, 90, 55, 0));
      g.addColorStop((0.7 * tall) / span, hsla(hue, 90, 55, 0.05 + 0.1 * v));
      g.addColorStop(tall / span, hsla(hue + 25, 95, 70, 0.22 + 0.25 * v));
      g.addColorStop(1, hsla(hue + 25, 95, 70, 0));
      ctx.fillStyle = g;
      ctx.fillRect(k * cw, top, cw, span);
    }
  }
}
