// Mip levels as an engine's generator makes them: each texel of the next level is the plain
// mean of a 2 × 2 block, every channel on its own and alpha straight. That mean is what
// pulls the colour of hidden pixels into the visible edge, so the preview shows the halo
// exactly where a game would. Images are { data: Uint8ClampedArray of RGBA, width, height }.

export function halved({ data, width, height }) {
  const outWidth = Math.max(1, width >> 1);
  const outHeight = Math.max(1, height >> 1);
  const out = new Uint8ClampedArray(outWidth * outHeight * 4);
  // An odd last row or column is left out, as a plain box filter does; a side of 1 stays 1
  // (its texels then count twice).
  const right = width > 1 ? 4 : 0;
  const below = height > 1 ? width * 4 : 0;
  let o = 0;
  for (let y = 0; y < outHeight; y++) {
    let a = 2 * y * width * 4;
    for (let x = 0; x < outWidth; x++, a += 8) {
      const b = a + right;
      const c = a + below;
      const d = c + right;
      out[o] = (data[a] + data[b] + data[c] + data[d] + 2) >> 2;
      out[o + 1] = (data[a + 1] + data[b + 1] + data[c + 1] + data[d + 1] + 2) >> 2;
      out[o + 2] = (data[a + 2] + data[b + 2] + data[c + 2] + data[d + 2] + 2) >> 2;
      out[o + 3] = (data[a + 3] + data[b + 3] + data[c + 3] + data[d + 3] + 2) >> 2;
      o += 4;
    }
  }
  return { data: out, width: outWidth, height: outHeight };
}

// The full-size image followed by `count` levels, each half the one before.
export function mipChain(image, count) {
  const chain = [image];
  for (let level = 1; level <= count; level++) {
    chain.push(halved(chain[level - 1]));
  }
  return chain;
}

// Premultiplied pixels turned back into straight ones for drawing: a canvas blends straight
// colour by its alpha, so a premultiplied texture drawn as it is would look twice as dark
// at its edges. Averaging premultiplied texels and then dividing is exactly how an engine
// that blends premultiplied colour shows them.
export function unpremultiplied({ data, width, height }) {
  const out = new Uint8ClampedArray(data.length);
  for (let i = 0; i < data.length; i += 4) {
    const alpha = data[i + 3];
    out[i + 3] = alpha;
    if (alpha === 0) continue;
    out[i] = Math.round((data[i] * 255) / alpha);
    out[i + 1] = Math.round((data[i + 1] * 255) / alpha);
    out[i + 2] = Math.round((data[i + 2] * 255) / alpha);
  }
  return { data: out, width, height };
}

// The colour channels alone, every texel opaque: what the fill put into the transparent
// pixels, which alpha otherwise hides. Changes `image` in place; the next level's colour is
// the same either way, as each channel is averaged on its own.
export function opaqueColour(image) {
  const { data } = image;
  for (let i = 3; i < data.length; i += 4) data[i] = 255;
  return image;
}

// The largest image whose every level is kept, and the most pixels the first kept level
// may have for larger ones (a 16384² atlas is kept from mip level 2).
export const KEEP_ALL_UP_TO = 8192 * 8192;
export const FIRST_LEVEL_UP_TO = 4096 * 4096;
const SMALLEST = 512; // levels are made down to this side (and to mip level 4 at least)

// The levels an image is shown from: { first, levels } with levels[i] mip level first + i,
// ready to draw (straight colour; `opaque`, the colour alone). `image.data` is only read,
// and may be a view of memory that changes later: nothing kept refers to it.
export function pyramid(image, { premultiplied = false, opaque = false } = {}) {
  const levels = [];
  let level = image;
  let index = 0;
  const keepAll = image.width * image.height <= KEEP_ALL_UP_TO;
  for (;;) {
    const kept = keepAll || level.width * level.height <= FIRST_LEVEL_UP_TO;
    if (kept) {
      // The colour alone is what the file holds, premultiplied or not; alpha, which the
      // next level is not made from, can be set on a level itself.
      let shown = !opaque && premultiplied ? unpremultiplied(level) : level;
      if (shown.data === image.data) shown = { ...shown, data: shown.data.slice() };
      levels.push(opaque ? opaqueColour(shown) : shown);
    }
    if ((index >= 4 && Math.max(level.width, level.height) <= SMALLEST) || (level.width === 1 && level.height === 1)) break;
    level = halved(level);
    index += 1;
  }
  return { first: index + 1 - levels.length, levels };
}
