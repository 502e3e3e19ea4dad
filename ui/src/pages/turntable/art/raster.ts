// The deck's pictures as bitmaps of the size they are shown at. Without a GPU the
// page repaints everything under the spinning record at every spin frame, and a
// vector picture (its gradients and blurs) is drawn anew each time; a bitmap is
// only copied.

/** Device pixels of a box `width` × `height` CSS pixels across at `scale`, at least 1 × 1. */
export function pixelSize(width: number, height: number, scale: number): { width: number; height: number } {
  const k = Number.isFinite(scale) && scale > 0 ? scale : 1;
  return { width: Math.max(1, Math.round(width * k)), height: Math.max(1, Math.round(height * k)) };
}

function blobUrl(canvas: HTMLCanvasElement): Promise<string | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob((blob) => resolve(blob ? URL.createObjectURL(blob) : null), 'image/png');
    } catch {
      // a canvas the browser counts as tainted: the vector picture stays
      resolve(null);
    }
  });
}

function canvasOf(width: number, height: number): [HTMLCanvasElement, CanvasRenderingContext2D] | null {
  if (typeof document === 'undefined') return null;
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  return ctx ? [canvas, ctx] : null;
}

/** The picture at `url` drawn into a bitmap of `width` × `height` pixels, as an object URL; null when it cannot be. */
export async function rasterise(url: string, width: number, height: number): Promise<string | null> {
  const surface = canvasOf(width, height);
  if (!surface) return null;
  const image = new Image();
  image.src = url;
  try {
    await image.decode();
  } catch {
    return null;
  }
  const [canvas, ctx] = surface;
  ctx.drawImage(image, 0, 0, width, height);
  return blobUrl(canvas);
}

/**
 * The room's light on the grooves, `size` pixels square: two soft white wedges,
 * only over the grooved ring. White lightens the same whether it is laid on
 * plainly or screened, so the bitmap needs no blending when it is shown.
 */
export function sheen(size: number): Promise<string | null> {
  const surface = canvasOf(size, size);
  if (!surface) return Promise.resolve(null);
  const [canvas, ctx] = surface;
  if (typeof ctx.createConicGradient !== 'function') return Promise.resolve(null);
  const c = size / 2;
  const deg = Math.PI / 180;
  // The canvas's conic gradient starts at three o'clock, CSS's at twelve.
  const light = ctx.createConicGradient((20 - 90) * deg, c, c);
  const white = (a: number) => `rgb(255 255 255 / ${a})`;
  for (const [at, a] of [
    [0, 0],
    [28, 0.1],
    [62, 0],
    [180, 0],
    [212, 0.07],
    [246, 0],
    [360, 0],
  ] as const) {
    light.addColorStop(at / 360, white(a));
  }
  ctx.fillStyle = light;
  ctx.fillRect(0, 0, size, size);
  const ring = ctx.createRadialGradient(c, c, 0, c, c, c);
  for (const [at, a] of [
    [0, 0],
    [0.37, 0],
    [0.385, 1],
    [0.975, 1],
    [0.99, 0],
    [1, 0],
  ] as const) {
    ring.addColorStop(at, `rgb(0 0 0 / ${a})`);
  }
  ctx.globalCompositeOperation = 'destination-in';
  ctx.fillStyle = ring;
  ctx.fillRect(0, 0, size, size);
  return blobUrl(canvas);
}

/**
 * The strobe's ring, `size` pixels square: round dots `dot` pixels wide and a dot
 * apart along its edge, as the style sheet's dotted border draws them.
 */
export function dottedRing(size: number, dot: number, colour: string): Promise<string | null> {
  const surface = canvasOf(size, size);
  if (!surface || !(dot > 0) || size <= dot) return Promise.resolve(null);
  const [canvas, ctx] = surface;
  const c = size / 2;
  const r = c - dot / 2;
  const n = Math.max(8, Math.round((2 * Math.PI * r) / (2 * dot)));
  ctx.fillStyle = colour;
  for (let i = 0; i < n; i++) {
    const a = (i / n) * 2 * Math.PI;
    ctx.beginPath();
    ctx.arc(c + r * Math.cos(a), c + r * Math.sin(a), dot / 2, 0, 2 * Math.PI);
    ctx.fill();
  }
  return blobUrl(canvas);
}
