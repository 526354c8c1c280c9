// A worker of the page, with its own instance of the library, made from the module the
// page compiled once and sends first. Its jobs: the tool's run on one file, read straight
// from the file into the instance's memory, reporting each step as it starts, measuring
// the halo and drawing the previews from the run's own pixels where that was asked; the
// previews of a file already fixed, decoded anew; the library's version. The page's own
// thread only draws, so that nothing large ever stalls it. PNG files go back as Blobs.
import { runOptionsOf } from './lib/src/arguments.js';
import {
  STATUS, crc32At, decodeAt, heapU8, instantiate, measureAt, onRunStep, release, reserve, runAt, version,
} from './lib/src/wasm.js';
import { KEEP_ALL_UP_TO, pyramid } from './mips.js';

// The run's own pixels are posted for the previews where the image is no larger than this:
// they are copies of its full size. A larger one's are decoded anew once the run is over
// and its memory given back.
const PREVIEW_DURING_RUN_UP_TO = KEEP_ALL_UP_TO;
// The halo is measured during the run where the image is no larger than this (2048²: a
// quarter of a second): it takes seconds on an atlas, which are measured when asked for.
const MEASURE_DURING_RUN_UP_TO = 2048 * 2048;

const STEPS = ['decode', 'operation', 'encode'];

// Results of large files are written to the origin's private file system where the
// browser has one, so that they take no memory however many and large they are (a 16384²
// atlas's PNG is 300 MB); small ones, and all elsewhere, are kept as Blobs, which cost a
// sprite less time. The page clears the folder when it starts.
export const RESULTS_FOLDER = 'results';
const TO_DISK_FROM_BYTES = 4 * 1024 * 1024; // the input's size

async function resultFile(name) {
  try {
    const root = await navigator.storage.getDirectory();
    const folder = await root.getDirectoryHandle(RESULTS_FOLDER, { create: true });
    const handle = await folder.getFileHandle(name, { create: true });
    return { handle, access: await handle.createSyncAccessHandle() };
  } catch {
    return null;
  }
}

// The file's bytes, read into the instance's memory a slice at a time: no copy of a large
// file is held anywhere else. Resolves to the address; the caller releases it.
const SLICE = 16 * 1024 * 1024;
async function readInto(file) {
  const input = reserve(file.size);
  try {
    for (let offset = 0; offset < file.size; offset += SLICE) {
      const part = new Uint8Array(await file.slice(offset, offset + SLICE).arrayBuffer());
      if (part.length !== Math.min(SLICE, file.size - offset)) throw new Error('the file changed while it was read');
      heapU8().set(part, input + offset);
    }
    return input;
  } catch (error) {
    release(input);
    throw error;
  }
}

// The levels to show of `width` × `height` RGBA pixels at `pointer` in the instance's
// memory (pyramid(), mips.js), copied out of it.
function previewOf(pointer, width, height, options) {
  const pixels = new Uint8ClampedArray(heapU8().buffer, pointer, width * height * 4);
  return pyramid({ data: pixels, width, height }, options);
}

async function bitmapsOf(preview) {
  const bitmaps = await Promise.all(preview.levels.map((level) => createImageBitmap(
    new ImageData(level.data, level.width, level.height), { premultiplyAlpha: 'premultiply' })));
  return { bitmaps, first: preview.first };
}

const jobs = {
  version() {
    return { reply: { version: version() }, transfer: [] };
  },

  // The tool's run on one file: the PNG it writes (a Blob, with its CRC-32 for the zip),
  // or its failure, with its messages; with `measure`, the halo before and after. With a
  // `pictures` port, the decoded image and the result are sent there as they come (a copy
  // each, { side, pixels, width, height, premultiplied }), for pictures.js to draw while
  // this run goes on; `posted` in the reply says which were.
  async fix({ id, file, inputName, outputName, options, measure, pictures, drawOriginal }) {
    const started = performance.now();
    const say = (step) => self.postMessage({ id, step, elapsed: performance.now() - started });
    const posted = {};
    const post = (side, pixels, width, height) => {
      const data = new Uint8ClampedArray(width * height * 4);
      data.set(heapU8().subarray(pixels, pixels + data.length));
      pictures.postMessage({ side, pixels: data, width, height, premultiplied: side === 'result' && premul }, [data.buffer]);
      posted[side] = true;
    };
    say('read');
    let input = await readInto(file);
    const saved = file.size >= TO_DISK_FROM_BYTES ? await resultFile(`${id}-${Date.now()}.png`) : null;
    const run = runOptionsOf(options);
    const premul = options.premul === true;
    let original = 0; // a copy of the decoded image, for the measure
    let halo = null;
    try {
      onRunStep((step, pixels, width, height) => {
        say(step === 1 ? (premul ? 'premultiply' : 'dilate') : STEPS[step]);
        const drawn = pictures && width * height <= PREVIEW_DURING_RUN_UP_TO;
        if (step === 1) {
          // The library reads its input no more once the image is decoded: its memory can
          // serve the encoder.
          release(input);
          input = 0;
          if (drawn && drawOriginal) post('original', pixels, width, height);
          if (measure && width * height <= MEASURE_DURING_RUN_UP_TO) {
            original = reserve(width * height * 4);
            heapU8().copyWithin(original, pixels, pixels + width * height * 4);
          }
        } else if (step === 2) {
          if (original !== 0) {
            const before = measureAt(original, original, width, height);
            const after = measureAt(original, pixels, width, height);
            halo = { before, after };
            release(original);
            original = 0;
          }
          if (drawn) post('result', pixels, width, height);
        }
      });
      const result = runAt(input, file.size, run, inputName, outputName, (view) => {
        const crc = crc32At(view.byteOffset, view.length);
        if (saved) {
          saved.access.write(view, { at: 0 });
          saved.access.flush();
          return { blob: null, crc, size: view.length };
        }
        return { blob: new Blob([view], { type: 'image/png' }), crc, size: view.length };
      });
      if (saved) {
        saved.access.close();
        if (result.png) result.png.blob = await saved.handle.getFile();
        else await saved.handle.remove?.();
      }
      const reply = {
        status: result.status,
        png: result.png,
        messages: result.messages.filter((message) => message.kind !== 'summary'),
        width: result.width,
        height: result.height,
        channels: result.channels,
        halo,
        posted,
        elapsed: performance.now() - started,
      };
      return { reply, transfer: [] };
    } finally {
      onRunStep(null);
      pictures?.postMessage({ end: true });
      pictures?.close();
      if (original !== 0) release(original);
      if (input !== 0) release(input);
      try {
        saved?.access.close();
      } catch {
        // closed already
      }
    }
  },

  // The halo of a file and of its result (a Blob), each decoded anew: { halo: { before,
  // after } }.
  async measure({ file, png }) {
    const original = await readInto(file);
    let result = 0;
    try {
      result = await readInto(png);
      const measured = decodeAt(original, file.size, (before, width, height) => decodeAt(result, png.size, (after) => ({
        halo: { before: measureAt(before, before, width, height), after: measureAt(before, after, width, height) },
        width,
        height,
      })));
      return { reply: measured, transfer: [] };
    } finally {
      release(original);
      if (result !== 0) release(result);
    }
  },

  // The pictures of a file or of its result (`source`, a Blob), decoded anew: { levels:
  // [ImageBitmap...], first }, or { failed } for what the tool cannot read. `opaque` gives
  // the colour channels alone.
  async preview({ source, premultiplied, opaque }) {
    const input = await readInto(source);
    let made;
    try {
      made = decodeAt(input, source.size, (pixels, width, height) => ({
        ...previewOf(pixels, width, height, { premultiplied, opaque }), width, height,
      }));
    } catch (error) {
      return { reply: { failed: error.message }, transfer: [] };
    } finally {
      release(input);
    }
    const { bitmaps, first } = await bitmapsOf(made);
    return { reply: { bitmaps, first, width: made.width, height: made.height }, transfer: bitmaps };
  },
};

function serve(data) {
  if (data.close) {
    self.close();
    return;
  }
  if (data.init) {
    instantiate(data.init).then(
      () => self.postMessage({ ready: true }),
      (error) => self.postMessage({ startFailed: error.message }),
    );
    return;
  }
  Promise.resolve()
    .then(() => jobs[data.kind](data))
    .then(({ reply, transfer }) => self.postMessage({ id: data.id, ok: true, ...reply }, transfer))
    .catch((error) => {
      const outOfMemory = error instanceof RangeError || error?.status === STATUS.OUT_OF_MEMORY;
      self.postMessage({ id: data.id, ok: false, error: outOfMemory ? 'out of memory' : error?.message ?? String(error) });
    });
}

self.onmessage = ({ data }) => serve(data);
