// A worker of the pool (pool.js): its own instance of the library, made from the compiled
// module the pool sends first, running one job at a time with the functions of index.js.
// It says 'ready' once the instance is made, so that no job is sent before anything
// listens; it reports each job's steps as they start. Results go back transferred, not
// copied; errors go back as data (errors.js). No top-level await: bundlers put this module
// in worker bundles whose formats have none.
import { errorToData } from './errors.js';
import { decode, dilate, encodePng, fix, measureHalo, premultiply } from './index.js';
import { parentEnd } from './threads.js';
import { instantiate, onRunStep } from './wasm.js';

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

function serve(parent) {
  parent.listen((data) => {
    if (data.init) {
      instantiate(data.init).then(
        () => parent.post({ ready: true }),
        (error) => parent.post({ startFailed: `${error.name}: ${error.message}` }),
      );
      return;
    }
    const { id, operation, args } = data;
    const premul = operation === 'fix' && args.options?.premul === true;
    onRunStep((step) => parent.post({ id, step: ['decode', premul ? 'premultiply' : 'dilate', 'encode'][step] }));
    parent.post({ id, step: 'started' });
    try {
      const [result, transfer] = operations[operation](args);
      parent.post({ id, result }, transfer);
    } catch (error) {
      // A trap inside the WebAssembly leaves its memory in no known state: this worker
      // answers no more, and the pool starts another.
      const fatal = error instanceof WebAssembly.RuntimeError;
      parent.post({ id, error: errorToData(error), fatal });
    } finally {
      onRunStep(null);
    }
  });
  parent.post({ loaded: true });
}

parentEnd().then(serve);
