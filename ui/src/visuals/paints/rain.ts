// Columns of falling Katakana glyphs, each column lit by its band.
import { alpha, type Terms } from './terms';

interface Column {
  y: number;
  speed: number;
}

export interface RainField {
  size: number;
  width: number;
  height: number;
  columns: Column[];
}

const GLYPH_FIRST = 12448;
const GLYPHS = 96;

const speedOf = (random: () => number) => 0.4 + random() * 0.8;

export function rainField(t: Terms): RainField {
  const { w, h, state } = t;
  const size = Math.max(10, Math.round(h / 34));
  const old = state.rain;
  if (old && old.size === size && old.width === w && old.height === h) return old;
  const random = state.random;
  const columns = Array.from({ length: Math.max(1, Math.floor(w / size)) }, () => ({
    y: random() * h,
    speed: speedOf(random),
  }));
  return (state.rain = { size, width: w, height: h, columns });
}

export function rain(t: Terms): void {
  const { ctx, bands, h, level, punch, state } = t;
  const field = rainField(t);
  const { size } = field;
  const random = state.random;
  const glyph = () => String.fromCodePoint(GLYPH_FIRST + Math.min(GLYPHS - 1, Math.floor(random() * GLYPHS)));
  ctx.font = `${size}px monospace`;
  ctx.textBaseline = 'top';
  alpha(ctx, 1);
  const pace = 0.25 + level * 2.4 + punch * 0.8;
  field.columns.forEach((col, i) => {
    const v = bands.length > 0 ? bands[i % bands.length] : 0;
    const row = Math.floor(col.y / size);
    col.y += size * col.speed * pace;
    const next = Math.floor(col.y / size);
    if (next !== row) {
      const x = i * size;
      ctx.fillStyle = t.colour(i, 0.1 + v * 0.4);
      ctx.fillText(glyph(), x, row * size);
      ctx.fillStyle = t.colour(i, 0.75 + v * 0.2, 1);
      ctx.fillText(glyph(), x, next * size);
    }
    if (col.y > h) {
      col.y = -size;
      col.speed = speedOf(random);
    }
  });
}
