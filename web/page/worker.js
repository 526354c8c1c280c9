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

// The halo is measured, and the previews drawn, during the run where the image is no
// larger than this: the measure needs a copy of the decoded image, the previews copies of
// its full size. A larger one is measured not at all, and its previews are decoded anew
// once the run is over and its memory given back.
const DURING_RUN_UP_TO = KEEP_ALL_UP_TO;

const STEPS = ['decode', 'operation', 'encode'];

// The file's bytes, read into the instance's memory as they come: no copy of a large file
// is held anywhere else. Resolves to the address; the caller releases it.
async function readInto(file) {
  const input = reserve(file.size);
  let offset = 0;
  try {
    const reader = file.stream().getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (offset + value.length > file.size) throw new Error('the file grew while it was read');
      heapU8().set(value, input + offset);
      offset += value.length;
    }
    if (offset !== file.size) throw new Error('the file shrank while it was read');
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
  // or its failure, with its messages; with `measure`, the halo before and after; with
  // `preview`, the pictures of the original and of the result.
  async fix({ id, file, inputName, outputName, options, measure, preview }) {
    const started = performance.now();
    const say = (step) => self.postMessage({ id, step, elapsed: performance.now() - started });
    say('read');
    const input = await readInto(file);
    const run = runOptionsOf(options);
    const premul = options.premul === true;
    let original = 0; // a copy of the decoded image, for the measure
    let halo = null;
    const pictures = {};
    try {
      onRunStep((step, pixels, width, height) => {
        say(step === 1 ? (premul ? 'premultiply' : 'dilate') : STEPS[step]);
        const small = width * height <= DURING_RUN_UP_TO;
        if (step === 1) {
          if (preview && small) pictures.original = previewOf(pixels, width, height, {});
          if (measure && small) {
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
          if (preview && small) pictures.result = previewOf(pixels, width, height, { premultiplied: premul });
        }
      });
      const result = runAt(input, file.size, run, inputName, outputName, (view) => ({
        blob: new Blob([view], { type: 'image/png' }),
        crc: crc32At(view.byteOffset, view.length),
        size: view.length,
      }));
      const reply = {
        status: result.status,
        png: result.png,
        messages: result.messages.filter((message) => message.kind !== 'summary'),
        width: result.width,
        height: result.height,
        channels: result.channels,
        halo,
        elapsed: performance.now() - started,
      };
      const transfer = [];
      if (result.png && pictures.original && pictures.result) {
        const [before, after] = await Promise.all([bitmapsOf(pictures.original), bitmapsOf(pictures.result)]);
        reply.previews = { original: before, result: after };
        transfer.push(...before.bitmaps, ...after.bitmaps);
      }
      return { reply, transfer };
    } finally {
      onRunStep(null);
      if (original !== 0) release(original);
      release(input);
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
