// halofix for JavaScript: the library compiled to WebAssembly, on Node.js 18+ and in
// current browsers. Every result is byte for byte what the native tool and library give.
// These functions run on the calling thread; createPool (pool.js) runs the same work on
// workers.
import {
  STATUS, WasmFailure, decodeBytes, dilatePixels, encodePixels, premultiplyPixels, runBytes, statusText,
  version as libraryVersion,
} from './wasm.js';

export { STATUS };

// A file that cannot be decoded or encoded, with the tool's message ("truncated",
// "not an image this tool reads"). `status` is the C API's number (STATUS), `statusText`
// its short name.
export class HalofixError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'HalofixError';
    this.status = status;
    this.statusText = statusText(status);
  }
}

const MAX_SIDE = 16777216; // 2^24, the longest side the library takes
const MAX_RADIUS = 65535;
const FILLS = { mean: 0, smooth: 1 };
const COMPRESSIONS = { default: 0, fast: 1, small: 2 };
const RADIUS_DEFAULT = -1;
const RADIUS_ALL = 0;

export function version() {
  return libraryVersion();
}

function rethrown(error) {
  if (error instanceof WasmFailure) {
    if (error.status === STATUS.OUT_OF_MEMORY) {
      return new RangeError(`out of memory: ${error.message}`);
    }
    return new HalofixError(error.message, error.status);
  }
  return error;
}

function call(work) {
  try {
    return work();
  } catch (error) {
    throw rethrown(error);
  }
}

function typeName(value) {
  if (value === null) return 'null';
  if (typeof value === 'object') return value.constructor?.name ?? 'object';
  return typeof value;
}

// Encoded bytes as a Uint8Array view (no copy): a Uint8Array or Buffer, any other
// ArrayBuffer view, or an ArrayBuffer.
function bytesOf(bytes, what = 'bytes') {
  if (bytes instanceof Uint8Array) return bytes;
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes instanceof ArrayBuffer || (typeof SharedArrayBuffer !== 'undefined' && bytes instanceof SharedArrayBuffer)) {
    return new Uint8Array(bytes);
  }
  throw new TypeError(`${what} must be a Uint8Array, an ArrayBuffer or another ArrayBuffer view, got ${typeName(bytes)}`);
}

// The pixels of an image: { data, width, height } with data a Uint8Array or
// Uint8ClampedArray of exactly width × height × 4 bytes (an ImageData is one).
export function checkedImage(image, what = 'image') {
  if (image === null || typeof image !== 'object') {
    throw new TypeError(`${what} must be an object { data, width, height }, such as an ImageData, got ${typeName(image)}`);
  }
  const { data, width, height } = image;
  if (!(data instanceof Uint8Array || data instanceof Uint8ClampedArray)) {
    throw new TypeError(`${what}.data must be a Uint8Array or Uint8ClampedArray of RGBA pixels, got ${typeName(data)}`);
  }
  for (const [name, value] of [['width', width], ['height', height]]) {
    if (!Number.isInteger(value)) {
      throw new TypeError(`${what}.${name} must be an integer, got ${typeName(value)} ${String(value)}`);
    }
    if (value < 1 || value > MAX_SIDE) {
      throw new RangeError(`${what}.${name} must be from 1 to ${MAX_SIDE}, got ${value}`);
    }
  }
  if (data.length !== width * height * 4) {
    throw new RangeError(`${what}.data holds ${data.length} bytes; ${width} × ${height} RGBA pixels are ${width * height * 4}`);
  }
  return { data, width, height };
}

function optionsOf(options, allowed) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') {
    throw new TypeError(`options must be an object, got ${typeName(options)}`);
  }
  for (const key of Object.keys(options)) {
    if (!allowed.includes(key)) {
      throw new TypeError(`unknown option '${key}' (known: ${allowed.join(', ')})`);
    }
  }
  return options;
}

// radius: an integer from 1 to 65535, 'all', or undefined for the command line's default.
function radiusOf(radius) {
  if (radius === undefined || radius === null) return RADIUS_DEFAULT;
  if (radius === 'all') return RADIUS_ALL;
  if (typeof radius === 'string') {
    throw new RangeError(`radius must be an integer from 1 to ${MAX_RADIUS} or 'all', got '${radius}'`);
  }
  if (!Number.isInteger(radius)) {
    throw new TypeError(`radius must be an integer from 1 to ${MAX_RADIUS} or 'all', got ${typeName(radius)} ${String(radius)}`);
  }
  if (radius < 1 || radius > MAX_RADIUS) {
    throw new RangeError(`radius must be an integer from 1 to ${MAX_RADIUS} or 'all', got ${radius}`);
  }
  return radius;
}

function nameOf(value, names, what, fallback) {
  if (value === undefined || value === null) return names[fallback];
  if (typeof value !== 'string') {
    throw new TypeError(`${what} must be a string, got ${typeName(value)}`);
  }
  if (!Object.hasOwn(names, value)) {
    throw new RangeError(`${what} must be ${Object.keys(names).map((n) => `'${n}'`).join(' or ')}, got '${value}'`);
  }
  return names[value];
}

function booleanOf(value, what) {
  if (value === undefined || value === null) return false;
  if (typeof value !== 'boolean') {
    throw new TypeError(`${what} must be true or false, got ${typeName(value)}`);
  }
  return value;
}

// Decodes a PNG, JPEG, BMP, TGA, PSD, HDR, PNM or GIF (recognised by content) with the
// tool's limits and refusals: { data: Uint8ClampedArray of RGBA pixels, width, height,
// channels } where channels is what the file holds (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA).
export function decode(bytes) {
  const input = bytesOf(bytes);
  return call(() => decodeBytes(input));
}

// Spreads colour into the fully transparent pixels, in place, as `halofix -radius N -fill F`.
// Returns the image.
export function dilate(image, options) {
  const { data, width, height } = checkedImage(image);
  const { radius, fill } = optionsOf(options, ['radius', 'fill']);
  const fillValue = nameOf(fill, FILLS, 'fill', 'mean');
  const radiusValue = radiusOf(radius);
  call(() => dilatePixels(data, width, height, radiusValue, fillValue));
  return image;
}

// Multiplies colour by alpha, in place, as `halofix -premul`. Returns the image.
export function premultiply(image) {
  const { data, width, height } = checkedImage(image);
  call(() => premultiplyPixels(data, width, height));
  return image;
}

// Encodes the pixels, which are only read, as the PNG file the tool would write:
// compress 'default', 'fast' or 'small'. Returns a Uint8Array.
export function encodePng(image, options) {
  const { data, width, height } = checkedImage(image);
  const { compress } = optionsOf(options, ['compress']);
  const compression = nameOf(compress, COMPRESSIONS, 'compress', 'default');
  return call(() => encodePixels(data, width, height, compression));
}

// The run options of fix() as the C API's numbers; premul with radius or fill is refused,
// as the command line refuses it.
export function runOptionsOf(options) {
  const given = optionsOf(options, ['premul', 'radius', 'fill', 'compress', 'strip']);
  const premul = booleanOf(given.premul, 'premul');
  if (premul && given.radius !== undefined && given.radius !== null) {
    throw new TypeError('radius applies to dilate only, not to premul');
  }
  if (premul && given.fill !== undefined && given.fill !== null) {
    throw new TypeError('fill applies to dilate only, not to premul');
  }
  return {
    operation: premul ? 1 : 0,
    radius: radiusOf(given.radius),
    fill: nameOf(given.fill, FILLS, 'fill', 'mean'),
    compression: nameOf(given.compress, COMPRESSIONS, 'compress', 'default'),
    strip: booleanOf(given.strip, 'strip'),
    explainFailures: true,
  };
}

// The tool's whole run for one file: decodes `bytes`, dilates (or with premul: true
// premultiplies) and returns the PNG file that `halofix [options] input output` writes,
// the input's colour space, text and other kept chunks included (strip: true drops them).
// Options: premul, radius, fill, compress, strip.
export function fix(bytes, options) {
  const input = bytesOf(bytes);
  const run = runOptionsOf(options);
  return call(() => {
    const result = runBytes(input, run);
    if (result.png === null) {
      const failure = result.messages.filter((m) => m.kind === 'error' || m.kind === 'libpng_error').pop();
      throw new WasmFailure(result.status, failure ? failure.text : statusText(result.status));
    }
    return result.png;
  });
}
