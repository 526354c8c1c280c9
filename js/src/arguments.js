// The checks of what callers pass, shared by the functions on the calling thread and by
// the pool, which checks before anything goes to a worker: each wrong argument is a
// TypeError (wrong kind of value) or a RangeError (a value out of range, a bad length),
// with a message naming it, as the Python module's TypeError and ValueError do.

const MAX_SIDE = 16777216; // 2^24, the longest side the library takes
const MAX_RADIUS = 65535;
const FILLS = { mean: 0, smooth: 1 };
const COMPRESSIONS = { fast: 1, default: 0, small: 2 };
const RADIUS_DEFAULT = -1; // the C API's: 1, or every pixel with the smooth fill
const RADIUS_ALL = 0;

function typeName(value) {
  if (value === null) return 'null';
  if (typeof value === 'object') return value.constructor?.name ?? 'object';
  return typeof value;
}

function shown(value) {
  if (typeof value === 'string') return `'${value}'`;
  if (typeof value === 'number' || typeof value === 'bigint') return String(value);
  return typeName(value);
}

// Encoded bytes as a Uint8Array over the same memory (no copy): a Uint8Array or Buffer,
// any other ArrayBuffer view (its byteOffset and byteLength kept), or an ArrayBuffer.
export function bytesOf(bytes, what = 'bytes') {
  if (bytes instanceof Uint8Array) return bytes;
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes instanceof ArrayBuffer || (typeof SharedArrayBuffer !== 'undefined' && bytes instanceof SharedArrayBuffer)) {
    return new Uint8Array(bytes);
  }
  throw new TypeError(`${what} must be a Uint8Array, an ArrayBuffer or another ArrayBuffer view, got ${typeName(bytes)}`);
}

// The pixels of an image: { data, width, height } with data a Uint8Array or
// Uint8ClampedArray of exactly width × height × 4 bytes. An ImageData is one as it is.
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
      throw new TypeError(`${what}.${name} must be an integer, got ${shown(value)}`);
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

// The options object, with only the keys a function knows: a misspelt option would
// otherwise be a silent default.
export function optionsOf(options, known) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') {
    throw new TypeError(`options must be an object, got ${typeName(options)}`);
  }
  for (const key of Object.keys(options)) {
    if (!known.includes(key)) {
      throw new TypeError(`unknown option '${key}' (known: ${known.join(', ')})`);
    }
  }
  return options;
}

function given(value) {
  return value !== undefined && value !== null;
}

// radius: an integer from 1 to 65535, 'all', or left out for the command line's default.
function radiusOf(radius) {
  if (!given(radius)) return RADIUS_DEFAULT;
  if (radius === 'all') return RADIUS_ALL;
  const wanted = `radius must be an integer from 1 to ${MAX_RADIUS} or 'all', got ${shown(radius)}`;
  if (typeof radius === 'string') throw new RangeError(wanted);
  if (!Number.isInteger(radius)) throw new TypeError(wanted);
  if (radius < 1 || radius > MAX_RADIUS) throw new RangeError(wanted);
  return radius;
}

function nameOf(value, names, what, fallback) {
  if (!given(value)) return names[fallback];
  if (typeof value !== 'string') {
    throw new TypeError(`${what} must be a string, got ${typeName(value)}`);
  }
  if (!Object.hasOwn(names, value)) {
    const choices = Object.keys(names).map((name) => `'${name}'`);
    throw new RangeError(`${what} must be ${choices.slice(0, -1).join(', ')} or ${choices.at(-1)}, got '${value}'`);
  }
  return names[value];
}

function booleanOf(value, what) {
  if (!given(value)) return false;
  if (typeof value !== 'boolean') {
    throw new TypeError(`${what} must be true or false, got ${shown(value)}`);
  }
  return value;
}

// dilate()'s options as the C API's numbers: { radius, fill }.
export function dilateOptionsOf(options) {
  const { radius, fill } = optionsOf(options, ['radius', 'fill']);
  return { fill: nameOf(fill, FILLS, 'fill', 'mean'), radius: radiusOf(radius) };
}

// encodePng()'s options: the compression level's number.
export function compressionOf(options) {
  const { compress } = optionsOf(options, ['compress']);
  return nameOf(compress, COMPRESSIONS, 'compress', 'default');
}

// fix()'s options as the C API's numbers. premul with radius or fill is refused, as the
// command line refuses -premul with -radius or -fill.
export function runOptionsOf(options) {
  const chosen = optionsOf(options, ['premul', 'radius', 'fill', 'compress', 'strip']);
  const premul = booleanOf(chosen.premul, 'premul');
  for (const name of ['radius', 'fill']) {
    if (premul && given(chosen[name])) {
      throw new TypeError(`${name} applies to dilate only, not to premul`);
    }
  }
  return {
    operation: premul ? 1 : 0,
    radius: radiusOf(chosen.radius),
    fill: nameOf(chosen.fill, FILLS, 'fill', 'mean'),
    compression: nameOf(chosen.compress, COMPRESSIONS, 'compress', 'default'),
    strip: booleanOf(chosen.strip, 'strip'),
    explainFailures: true,
  };
}

// createPool()'s size: the number of workers, or left out for `fallback`.
export function poolSizeOf(options, fallback) {
  const { size } = optionsOf(options, ['size']);
  if (!given(size)) return fallback;
  if (!Number.isInteger(size)) {
    throw new TypeError(`size must be an integer from 1 to 1024, got ${shown(size)}`);
  }
  if (size < 1 || size > 1024) {
    throw new RangeError(`size must be an integer from 1 to 1024, got ${size}`);
  }
  return size;
}

// A pool job's own options: { signal: an AbortSignal, onProgress: a function }, either
// left out.
export function jobOptionsOf(job) {
  const { signal, onProgress } = optionsOf(job, ['signal', 'onProgress']);
  if (given(signal) && !(typeof AbortSignal !== 'undefined' && signal instanceof AbortSignal)) {
    throw new TypeError(`signal must be an AbortSignal, got ${typeName(signal)}`);
  }
  if (given(onProgress) && typeof onProgress !== 'function') {
    throw new TypeError(`onProgress must be a function, got ${typeName(onProgress)}`);
  }
  return { signal: signal ?? null, onProgress: onProgress ?? null };
}
