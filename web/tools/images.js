// Test images, made here rather than taken from anywhere: small writers for PNG (any colour
// type, with extra chunks), TGA and BMP, and the sprites drawn into them. The pixels that
// matter are the edges: straight colour with partial alpha against fully transparent
// black, which is what gives a dark halo in mip levels.
import { deflateSync } from 'node:zlib';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  Buffer.from(data).copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

const SAMPLES = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

// `samples` holds the rows' samples packed as the colour type and depth say (no filter
// bytes). `before` are extra chunks ([type, bytes]) put ahead of the image data.
export function encodePng({ width, height, colourType = 6, depth = 8, samples, palette, transparency, before = [], level = 6 }) {
  const rowBytes = Math.ceil((width * SAMPLES[colourType] * depth) / 8);
  const raw = Buffer.alloc((rowBytes + 1) * height);
  for (let y = 0; y < height; y++) {
    Buffer.from(samples.buffer, samples.byteOffset + y * rowBytes, rowBytes).copy(raw, y * (rowBytes + 1) + 1);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = depth;
  header[9] = colourType;
  const parts = [Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header)];
  for (const [type, data] of before) parts.push(chunk(type, data));
  if (palette) parts.push(chunk('PLTE', palette));
  if (transparency) parts.push(chunk('tRNS', transparency));
  parts.push(chunk('IDAT', deflateSync(raw, { level })), chunk('IEND', Buffer.alloc(0)));
  return Buffer.concat(parts);
}

export function textChunk(keyword, text) {
  return ['tEXt', Buffer.from(`${keyword}\0${text}`, 'latin1')];
}

// Uncompressed 32-bit TGA, rows top to bottom (BGRA).
export function encodeTga({ width, height, data }) {
  const header = Buffer.alloc(18);
  header[2] = 2;
  header.writeUInt16LE(width, 12);
  header.writeUInt16LE(height, 14);
  header[16] = 32;
  header[17] = 0x28; // 8 alpha bits, origin at the top left
  const pixels = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height * 4; i += 4) {
    pixels[i] = data[i + 2];
    pixels[i + 1] = data[i + 1];
    pixels[i + 2] = data[i];
    pixels[i + 3] = data[i + 3];
  }
  return Buffer.concat([header, pixels]);
}

// 24-bit BMP (no alpha), rows bottom to top, each padded to 4 bytes.
export function encodeBmp({ width, height, data }) {
  const rowBytes = (width * 3 + 3) & ~3;
  const out = Buffer.alloc(54 + rowBytes * height);
  out.write('BM', 0, 'latin1');
  out.writeUInt32LE(out.length, 2);
  out.writeUInt32LE(54, 10);
  out.writeUInt32LE(40, 14);
  out.writeInt32LE(width, 18);
  out.writeInt32LE(height, 22);
  out.writeUInt16LE(1, 26);
  out.writeUInt16LE(24, 28);
  out.writeUInt32LE(rowBytes * height, 34);
  for (let y = 0; y < height; y++) {
    const row = 54 + (height - 1 - y) * rowBytes;
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      out[row + x * 3] = data[i + 2];
      out[row + x * 3 + 1] = data[i + 1];
      out[row + x * 3 + 2] = data[i];
    }
  }
  return out;
}

// Discs of straight colour with an antialiased rim, on fully transparent black.
// `discs`: [{ x, y, radius, colour: [r, g, b] }].
export function drawDiscs(width, height, discs) {
  const data = new Uint8Array(width * height * 4);
  for (const { x: cx, y: cy, radius, colour } of discs) {
    const x0 = Math.max(0, Math.floor(cx - radius - 1));
    const x1 = Math.min(width, Math.ceil(cx + radius + 1));
    const y0 = Math.max(0, Math.floor(cy - radius - 1));
    const y1 = Math.min(height, Math.ceil(cy + radius + 1));
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        const distance = Math.hypot(x + 0.5 - cx, y + 0.5 - cy);
        const cover = Math.min(1, Math.max(0, radius - distance + 0.5));
        const i = (y * width + x) * 4;
        const alpha = Math.round(cover * 255);
        if (alpha > data[i + 3]) {
          data.set([...colour, alpha], i);
        }
      }
    }
  }
  return { width, height, data };
}

export const SPRITE_COLOUR = [244, 196, 64];

// The set of files the tests and the screenshot use, by path: every kind the page must
// take, and what the tool refuses.
export function spriteFiles() {
  const sprite = drawDiscs(128, 128, [{ x: 64, y: 64, radius: 40, colour: SPRITE_COLOUR }]);
  const pair = drawDiscs(96, 72, [
    { x: 30, y: 36, radius: 20, colour: [70, 170, 230] },
    { x: 68, y: 36, radius: 18, colour: [220, 80, 90] },
  ]);
  // Grey + alpha at 16 bits: a grey ring.
  const ring = new Uint16Array(64 * 64 * 2);
  for (let y = 0; y < 64; y++) {
    for (let x = 0; x < 64; x++) {
      const d = Math.hypot(x + 0.5 - 32, y + 0.5 - 32);
      const cover = Math.min(1, Math.max(0, 4.5 - Math.abs(d - 20)));
      ring[(y * 64 + x) * 2] = cover > 0 ? 0xc000 : 0;
      ring[(y * 64 + x) * 2 + 1] = Math.round(cover * 0xffff);
    }
  }
  const ringBytes = Buffer.alloc(ring.length * 2);
  ring.forEach((value, i) => ringBytes.writeUInt16BE(value, i * 2));
  // A palette diamond: index 0 is transparent black, 1 to 3 opaque colours.
  const diamond = new Uint8Array(48 * 48);
  for (let y = 0; y < 48; y++) {
    for (let x = 0; x < 48; x++) {
      const d = Math.abs(x - 23.5) + Math.abs(y - 23.5);
      diamond[y * 48 + x] = d < 8 ? 3 : d < 14 ? 2 : d < 18 ? 1 : 0;
    }
  }
  const tile = drawDiscs(40, 24, [{ x: 20, y: 12, radius: 30, colour: [90, 140, 60] }]);
  return {
    'art/sprite.png': encodePng({ ...sprite, samples: sprite.data }),
    'art/tagged.png': encodePng({
      ...pair, samples: pair.data,
      before: [textChunk('Author', 'halofix tests'), ['pHYs', Buffer.from([0, 0, 11, 19, 0, 0, 11, 19, 1])]],
    }),
    'art/grey/ring.png': encodePng({ width: 64, height: 64, colourType: 4, depth: 16, samples: ringBytes }),
    'art/grey/diamond.png': encodePng({
      width: 48, height: 48, colourType: 3, samples: diamond,
      palette: Buffer.from([0, 0, 0, 200, 120, 40, 240, 200, 90, 255, 250, 220]),
      transparency: Buffer.from([0]),
    }),
    'art/icons/pair.tga': encodeTga(pair),
    'art/tile.bmp': encodeBmp(tile),
    'art/.hidden.png': encodePng({ ...sprite, samples: sprite.data }),
    'art/readme.txt': Buffer.from('not a texture\n'),
  };
}

// A large atlas: rows of discs in many colours, quick to compress.
export function atlasPng(side) {
  const discs = [];
  const step = 64;
  for (let y = 0; y < side / step; y++) {
    for (let x = 0; x < side / step; x++) {
      const hue = ((x * 7 + y * 13) % 32) / 32;
      discs.push({
        x: x * step + step / 2, y: y * step + step / 2, radius: 18 + ((x + y) % 10),
        colour: [Math.round(255 * hue), Math.round(255 * (1 - hue)), 160],
      });
    }
  }
  const atlas = drawDiscs(side, side, discs);
  return encodePng({ ...atlas, samples: atlas.data, level: 1 });
}

// A PNG whose header declares `width` × `height` 8-bit RGBA pixels and which holds none:
// refused from its header alone.
export function hugeHeaderPng(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 6;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.alloc(16))), chunk('IEND', Buffer.alloc(0))]);
}
