// The WebAssembly build of the library (js/dist/, made by scripts/build_wasm.sh) and the
// calls into it: bytes in and out of its memory, its structs read field by field. The
// calls are synchronous; one instance serves one thread (each worker makes its own from
// the one compiled module it is given). The instance is made when it is first needed
// where that can be done at once (Node), or by instantiate() (browsers, workers).
import createHalofixModule from '../dist/halofix_wasm.mjs';
import { compiledLibraryNow } from './library_file.js';

let wasm = null; // the instance's runtime: its exports and memory views
let loading = null; // instantiate()'s promise, while it runs
let stepListener = null;

// The runtime around an instance that `instantiate(imports)` makes; `onStep` is the run's
// report of each step (wasm/exports.cpp), passed on to the listener set now.
function runtime(instantiate) {
  return {
    instantiateWasm: instantiate,
    onStep: (step, pixels, width, height) => stepListener?.(step, pixels, width, height),
  };
}

// Makes this thread's instance of `module` (a compiled WebAssembly.Module) and resolves
// once it can be called. Calling it again changes nothing.
export function instantiate(module) {
  if (wasm !== null) return Promise.resolve();
  loading ??= new Promise((resolve, reject) => {
    const made = runtime((imports, receive) => {
      WebAssembly.instantiate(module, imports).then((instance) => {
        receive(instance, module);
        wasm = made;
        resolve();
      }, reject);
      return {};
    });
    createHalofixModule(made);
  });
  loading.catch(() => { loading = null; });
  return loading;
}

export function isLoaded() {
  return wasm !== null;
}

// The instance, made now if it is not yet and can be (Node); otherwise an Error that says
// to wait for ready().
function library() {
  if (wasm === null) {
    const module = compiledLibraryNow();
    if (module === null) {
      throw new Error('the halofix library is not loaded on this thread yet: await ready() before calling it');
    }
    const made = runtime((imports, receive) => {
      const instance = new WebAssembly.Instance(module, imports);
      receive(instance, module);
      return instance.exports;
    });
    // With the instance given at once, the runtime is ready when this returns.
    createHalofixModule(made);
    wasm = made;
  }
  return wasm;
}

// Calls `listener(step, pixels, width, height)` as each step of runBytes starts (step 0
// decode, 1 operation, 2 encode; `pixels` the address of the run's RGBA pixels in the
// instance's memory, readable through heapU8() during the call only), until it is
// replaced; null stops it.
export function onRunStep(listener) {
  stepListener = listener;
}

// include/halofix.h on wasm32: int, pointers and size_t are 4 bytes.
const IMAGE_SIZE = 20; // halofix_image: pixels, width, height, stride, channels_in_file
const ERROR_SIZE = 524; // halofix_error: status, declared_width, declared_height, message[512]
const RUN_SIZE = 32; // halofix_wasm_run (wasm/exports.cpp)

export const STATUS = Object.freeze({
  OK: 0,
  INVALID_ARGUMENT: 1,
  OUT_OF_MEMORY: 2,
  CANNOT_OPEN: 3,
  CANNOT_READ: 4,
  NOT_AN_IMAGE: 5,
  TOO_LARGE: 6,
  TRUNCATED: 7,
  DAMAGED: 8,
  ENCODE_FAILED: 9,
  CANNOT_SAVE: 10,
});

// What the tool says, by kind (src/lib/process_file.h's MessageKind, in its order).
export const MESSAGE_KINDS = Object.freeze(['warning', 'error', 'save_error', 'libpng_warning', 'libpng_error', 'summary']);

export function version() {
  const wasm = library();
  return wasm.UTF8ToString(wasm._halofix_version());
}

export function statusText(status) {
  const wasm = library();
  return wasm.UTF8ToString(wasm._halofix_status_text(status));
}

// The instance's memory. Views are made afresh after every call: memory growing detaches
// the old ones.
export function heapU8() {
  return library().HEAPU8;
}

function readI32(pointer, field) {
  return new Int32Array(wasm.HEAPU8.buffer, pointer, field + 1)[field];
}

function readU32(pointer, field) {
  return new Uint32Array(wasm.HEAPU8.buffer, pointer, field + 1)[field];
}

// The most that 32-bit WebAssembly addresses; a size past it would reach malloc cut to
// 32 bits.
const MAX_MEMORY = 2 ** 32;

// malloc that throws, as the library's own allocations report: out of memory.
function allocate(size) {
  if (size >= MAX_MEMORY) {
    throw new WasmFailure(STATUS.OUT_OF_MEMORY, `${size} bytes do not fit in the 4 GiB of 32-bit WebAssembly`);
  }
  const pointer = wasm._malloc(Math.max(size, 1));
  if (pointer === 0) {
    throw new WasmFailure(STATUS.OUT_OF_MEMORY, 'out of memory');
  }
  return pointer;
}

// A failure inside the library: its status and message, for the caller to turn into its
// own error type.
export class WasmFailure extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function copyIn(bytes) {
  const pointer = allocate(bytes.length);
  heapU8().set(bytes, pointer);
  return pointer;
}

function copyString(text) {
  const size = wasm.lengthBytesUTF8(text) + 1;
  const pointer = allocate(size);
  wasm.stringToUTF8(text, pointer, size);
  return pointer;
}

function takeError(errorPointer, status) {
  const message = wasm.UTF8ToString(errorPointer + 12);
  return new WasmFailure(status, message || statusText(status));
}

// Runs `work` with `count` scratch blocks of the given sizes, freed afterwards.
function withBlocks(sizes, work) {
  const pointers = [];
  try {
    for (const size of sizes) {
      pointers.push(allocate(size));
    }
    return work(...pointers);
  } finally {
    for (const pointer of pointers) {
      wasm._free(pointer);
    }
  }
}

// Decodes an encoded image: { data: Uint8ClampedArray (RGBA), width, height, channels }.
export function decodeBytes(bytes) {
  library();
  return withBlocks([bytes.length, IMAGE_SIZE, ERROR_SIZE], (input, image, error) => {
    heapU8().set(bytes, input);
    const status = wasm._halofix_decode_memory(input, bytes.length, image, error);
    if (status !== STATUS.OK) {
      throw takeError(error, status);
    }
    const pixels = readU32(image, 0);
    const width = readI32(image, 1);
    const height = readI32(image, 2);
    const channels = readI32(image, 4);
    try {
      const data = new Uint8ClampedArray(width * height * 4);
      data.set(heapU8().subarray(pixels, pixels + data.length));
      return { data, width, height, channels };
    } finally {
      wasm._halofix_image_free(image);
    }
  });
}

// Runs an operation on RGBA pixels in place: `call(pointer, width, height, stride)`
// returns a status. `data` is any Uint8Array or Uint8ClampedArray of width × height × 4.
function inPlace(data, width, height, call) {
  const pointer = copyIn(data);
  try {
    const status = call(pointer, width, height, width * 4);
    if (status !== STATUS.OK) {
      throw new WasmFailure(status, statusText(status));
    }
    data.set(heapU8().subarray(pointer, pointer + data.length));
  } finally {
    wasm._free(pointer);
  }
}

export function dilatePixels(data, width, height, radius, fill) {
  library();
  inPlace(data, width, height, (p, w, h, s) => wasm._halofix_dilate(p, w, h, s, radius, fill));
}

export function premultiplyPixels(data, width, height) {
  library();
  inPlace(data, width, height, (p, w, h, s) => wasm._halofix_premultiply(p, w, h, s));
}

export function encodePixels(data, width, height, compression) {
  library();
  return withBlocks([data.length, 4, 4, ERROR_SIZE], (pixels, pngPointer, sizePointer, error) => {
    heapU8().set(data, pixels);
    const status = wasm._halofix_encode_png(pixels, width, height, width * 4, compression, pngPointer, sizePointer, error);
    if (status !== STATUS.OK) {
      throw takeError(error, status);
    }
    const png = readU32(pngPointer, 0);
    const size = readU32(sizePointer, 0);
    try {
      return heapU8().slice(png, png + size);
    } finally {
      wasm._halofix_free(png);
    }
  });
}

// halofix_measure_halo on two images of width × height RGBA pixels, both only read: the
// four figures, for windows of 2, 4, 8 and 16 pixels.
export function measurePixels(original, result, width, height) {
  library();
  return withBlocks([original.length, result.length, 4 * 8], (before, after, figures) => {
    heapU8().set(original, before);
    heapU8().set(result, after);
    const status = wasm._halofix_measure_halo(before, width * 4, after, width * 4, width, height, figures);
    if (status !== STATUS.OK) {
      throw new WasmFailure(status, statusText(status));
    }
    return Array.from(new Float64Array(wasm.HEAPU8.buffer, figures, 4));
  });
}

// The tool's whole run for one input in memory (wasm/exports.cpp): { status, png (or
// null), messages: [{ kind, text }], channels, width, height }. `options` holds the C
// API's numbers: operation, radius, fill, compression, strip, explainFailures.
export function runBytes(bytes, options, inputName = 'input', outputName = 'output') {
  library();
  const input = copyIn(bytes);
  try {
    return runAt(input, bytes.length, options, inputName, outputName);
  } finally {
    wasm._free(input);
  }
}

// Memory of the instance for what the caller puts there itself (the page reads a file
// straight into it): the address of `size` bytes, to be given back with release().
export function reserve(size) {
  library();
  return allocate(size);
}

export function release(pointer) {
  library()._free(pointer);
}

// runBytes on `size` bytes already at `input` in the instance's memory, which the caller
// still owns. `takePng(view)` makes the result's png from a view of the PNG in the
// instance's memory, valid during the call only (by default a copy).
export function runAt(input, size, options, inputName, outputName, takePng = (view) => view.slice()) {
  library();
  let names = [];
  let run = 0;
  try {
    names = [copyString(inputName), copyString(outputName)];
    run = wasm._halofix_wasm_fix(input, size, options.operation, options.radius, options.fill,
      options.compression, options.strip ? 1 : 0, options.explainFailures ? 1 : 0, names[0], names[1]);
    if (run === 0) {
      throw new WasmFailure(STATUS.OUT_OF_MEMORY, 'out of memory');
    }
    const status = readI32(run, 0);
    const channels = readI32(run, 1);
    const width = readI32(run, 2);
    const height = readI32(run, 3);
    const pngPointer = readU32(run, 4);
    const pngSize = readU32(run, 5);
    const saidPointer = readU32(run, 6);
    const saidSize = readU32(run, 7);
    const png = status === STATUS.OK ? takePng(heapU8().subarray(pngPointer, pngPointer + pngSize)) : null;
    const said = new TextDecoder().decode(heapU8().subarray(saidPointer, saidPointer + saidSize));
    const messages = said.split('\0').filter((text) => text !== '').map((text) => ({
      kind: MESSAGE_KINDS[text.charCodeAt(0) - 48],
      text: text.slice(1),
    }));
    return { status, png, messages, channels, width, height };
  } finally {
    wasm._halofix_wasm_run_free(run);
    for (const name of names) {
      wasm._free(name);
    }
  }
}

// halofix_measure_halo on two images of width × height RGBA pixels already in the
// instance's memory, both only read: the four figures.
export function measureAt(original, result, width, height) {
  library();
  return withBlocks([4 * 8], (figures) => {
    const status = wasm._halofix_measure_halo(original, width * 4, result, width * 4, width, height, figures);
    if (status !== STATUS.OK) {
      throw new WasmFailure(status, statusText(status));
    }
    return Array.from(new Float64Array(wasm.HEAPU8.buffer, figures, 4));
  });
}

// Decodes `size` bytes at `input` in the instance's memory (the caller's), as decodeBytes,
// and calls `use(pixels, width, height, channels)` with the address of the RGBA pixels in
// the instance's memory, freed when it returns; returns what it returns.
export function decodeAt(input, size, use) {
  library();
  return withBlocks([IMAGE_SIZE, ERROR_SIZE], (image, error) => {
    const status = wasm._halofix_decode_memory(input, size, image, error);
    if (status !== STATUS.OK) {
      throw takeError(error, status);
    }
    try {
      return use(readU32(image, 0), readI32(image, 1), readI32(image, 2), readI32(image, 4));
    } finally {
      wasm._halofix_image_free(image);
    }
  });
}

// The CRC-32 of `size` bytes at `pointer` in the instance's memory.
export function crc32At(pointer, size) {
  return library()._halofix_wasm_crc32(pointer, size) >>> 0;
}
