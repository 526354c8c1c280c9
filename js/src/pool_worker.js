// A worker of the pool (pool.js): its own instance of the library, running one job at a
// time with the functions of index.js. Results go back transferred, not copied; errors go
// back as data (errors.js). It says 'ready' once the library is loaded, so that no job is
// sent before anything listens.
import { errorToData } from './errors.js';
import { decode, dilate, encodePng, fix, measureHalo, premultiply } from './index.js';
import { parentEnd } from './threads.js';

// Each takes the job's arguments and gives [result, buffers to transfer].
const operations = {
  fix: ({ bytes, options }) => {
    const png = fix(bytes, options);
    return [png, [png.buffer]];
  },
  decode: ({ bytes }) => {
    const image = decode(bytes);
    return [image, [image.data.buffer]];
  },
  dilate: ({ image, options }) => [dilate(image, options).data, [image.data.buffer]],
  premultiply: ({ image }) => [premultiply(image).data, [image.data.buffer]],
  encodePng: ({ image, options }) => {
    const png = encodePng(image, options);
    return [png, [png.buffer]];
  },
  measureHalo: ({ original, result }) => [measureHalo(original, result), []],
};

const parent = parentEnd();
parent.listen(({ id, operation, args }) => {
  try {
    const [result, transfer] = operations[operation](args);
    parent.post({ id, result }, transfer);
  } catch (error) {
    // A trap inside the WebAssembly leaves its memory in no known state: this worker
    // answers no more, and the pool starts another.
    const fatal = error instanceof WebAssembly.RuntimeError;
    parent.post({ id, error: errorToData(error), fatal });
  }
});
parent.post({ ready: true });
