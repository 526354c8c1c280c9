// A worker of the command line's runs (work_pool.js), with its own instance of the
// library: it reads each file it is given and runs it, and hands the PNG back to the
// main thread, which saves it.
import { parentPort } from 'node:worker_threads';
import { ready } from '../index.js';
import { processInput } from './file_job.js';

// Node before 20.16 cannot load the library where it is first called: it is loaded first.
ready().then(() => parentPort.on('message', ({ input, output, runOptions, inPlace, reencode }) => {
  let result;
  try {
    result = processInput(input, output, runOptions, { inPlace, reencode });
  } catch (error) {
    // The instance may be broken (a trap inside it): this file fails, and the pool puts
    // a fresh worker in this one's place.
    parentPort.postMessage({ png: null, messages: [{ kind: 'error', text: String(error?.message ?? error) }], broken: true });
    return;
  }
  parentPort.postMessage(result, result.png !== null ? [result.png.buffer] : []);
}));
