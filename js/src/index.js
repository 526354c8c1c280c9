// halofix for JavaScript: the library compiled to WebAssembly, on Node.js 18+ and in
// current browsers. Every result is byte for byte what the native tool and library give.
// These functions run on the calling thread, once ready() has resolved (Node 20.16+ needs
// no wait); createPool (pool.js) runs the same work on workers, each with its own instance
// of the library.
import {
  bytesOf, checkedImage, compressionOf, dilateOptionsOf, runOptionsOf,
} from './arguments.js';
import { HalofixError, libraryCall } from './errors.js';
import { compiledLibrary } from './library_file.js';
import {
  STATUS, WasmFailure, decodeBytes, dilatePixels, encodePixels, instantiate, isLoaded, measurePixels,
  premultiplyPixels, runBytes, statusText, version as libraryVersion,
} from './wasm.js';

export { HalofixError, STATUS };
export { createPool } from './pool.js';

// Resolves once the functions below can be called on this thread: in a browser the
// library is fetched and compiled (once; a pool shares it), in Node it is read from the
// package. In Node 20.16 and later the functions load it themselves when first called.
export async function ready() {
  if (!isLoaded()) await instantiate(await compiledLibrary());
}

// The library's version, "MAJOR.MINOR.PATCH".
export function version() {
  return libraryVersion();
}

// Decodes a PNG, JPEG, BMP, TGA, PSD, GIF, HDR, PIC or PNM file (recognised by content)
// with the tool's limits and refusals: { data: Uint8ClampedArray of RGBA pixels, width,
// height, channels } where channels is what the file holds (1 grey, 2 grey + alpha, 3 RGB,
// 4 RGBA). The result is an ImageData's shape: `new ImageData(data, width, height)` takes it.
export function decode(bytes) {
  const input = bytesOf(bytes);
  return libraryCall(() => decodeBytes(input));
}

// Spreads colour into the fully transparent pixels, in place, as `halofix -radius N -fill F`.
// Returns the image.
export function dilate(image, options) {
  const { data, width, height } = checkedImage(image);
  const { radius, fill } = dilateOptionsOf(options);
  libraryCall(() => dilatePixels(data, width, height, radius, fill));
  return image;
}

// Multiplies colour by alpha, in place, as `halofix -premul`. Returns the image.
export function premultiply(image) {
  const { data, width, height } = checkedImage(image);
  libraryCall(() => premultiplyPixels(data, width, height));
  return image;
}

// Encodes the pixels, which are only read, as the PNG file the tool would write:
// compress 'fast', 'default' or 'small'. Returns a Uint8Array.
export function encodePng(image, options) {
  const { data, width, height } = checkedImage(image);
  const compression = compressionOf(options);
  return libraryCall(() => encodePixels(data, width, height, compression));
}

// How much halo `result` shows against `original`, the image it was made from, when it is
// scaled down: [at 2, at 4, at 8, at 16], for windows of that many pixels at every offset,
// each the colour error (0-255) of the partly transparent windows weighted by their
// alpha; 0 at a scale with no such window. Both images are only read and must be the same
// size; only the original's alpha is used. measureHalo(a, a) is the halo `a` shows as it
// is. The measure of `halofix -measure` and of the C library, figure for figure.
export function measureHalo(original, result) {
  const before = checkedImage(original, 'original');
  const after = checkedImage(result, 'result');
  if (before.width !== after.width || before.height !== after.height) {
    throw new RangeError(`original and result must be the same size, got ${before.width} × ${before.height} and ${after.width} × ${after.height}`);
  }
  return libraryCall(() => measurePixels(before.data, after.data, before.width, before.height));
}

// The tool's whole run for one file: decodes `bytes`, dilates (or with premul: true
// premultiplies) and returns the PNG file that `halofix [options] input output` writes,
// the input's colour space, text and other kept chunks included (strip: true drops them).
// Options: premul, radius, fill, compress, strip.
export function fix(bytes, options) {
  const input = bytesOf(bytes);
  const run = runOptionsOf(options);
  return libraryCall(() => {
    const result = runBytes(input, run);
    if (result.png === null) {
      const failure = result.messages.filter((m) => m.kind === 'error' || m.kind === 'libpng_error').pop();
      throw new WasmFailure(result.status, failure ? failure.text : statusText(result.status));
    }
    return result.png;
  });
}
