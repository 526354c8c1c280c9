// A worker of the page, with its own instance of the library: the tool's run on one file,
// the preview pictures of one image, or the zip of every result. The page's own thread
// only draws, so a large atlas never stalls it.
import { runOptionsOf } from './lib/src/arguments.js';
import { decode, version } from './lib/src/index.js';
import { runBytes } from './lib/src/wasm.js';
import { zipSync } from './vendor/fflate.js';
import { mipChain, unpremultiplied } from './mips.js';

const jobs = {
  version() {
    return { reply: { version: version() }, transfer: [] };
  },

  // The tool's run on one file: the PNG it writes, or its failure, with its messages.
  fix({ bytes, inputName, outputName, options }) {
    const run = runBytes(new Uint8Array(bytes), runOptionsOf(options), inputName, outputName);
    return {
      reply: {
        status: run.status,
        png: run.png,
        messages: run.messages.filter((message) => message.kind !== 'summary'),
        width: run.width,
        height: run.height,
        channels: run.channels,
      },
      transfer: run.png ? [run.png.buffer] : [],
    };
  },

  // The image at full size and at `levels` mip levels, ready to draw.
  async preview({ bytes, premultiplied, levels }) {
    const chain = mipChain(decode(new Uint8Array(bytes)), levels);
    const bitmaps = await Promise.all(chain.map((level) => {
      const { data, width, height } = premultiplied ? unpremultiplied(level) : level;
      return createImageBitmap(new ImageData(data, width, height));
    }));
    return { reply: { bitmaps, width: chain[0].width, height: chain[0].height }, transfer: bitmaps };
  },

  // PNG files are compressed already, so they are stored: the zip costs only a checksum.
  // Made on Unix, files readable by all: unzip then takes the names as the UTF-8 they are
  // (it reads the UTF-8 flag only for archives made on Unix) and gives them mode 644.
  zip({ entries }) {
    const files = {};
    for (const { path, png } of entries) {
      files[path] = [new Uint8Array(png), { level: 0, os: 3, attrs: (0o100644 << 16) >>> 0 }];
    }
    const zip = zipSync(files);
    return { reply: { zip }, transfer: [zip.buffer] };
  },
};

self.onmessage = async ({ data: job }) => {
  try {
    const { reply, transfer } = await jobs[job.kind](job);
    self.postMessage({ id: job.id, ok: true, ...reply }, transfer);
  } catch (error) {
    self.postMessage({ id: job.id, ok: false, error: error?.message ?? String(error) });
  }
};

// The imports above waited for the WebAssembly instance; from here on, jobs can come.
self.postMessage({ ready: true });
