// A worker thread (worker.js) that runs one file at a time, as a promise.
import { Worker } from 'node:worker_threads';

const WORKER_URL = new URL('./worker.js', import.meta.url);

// { run(job) -> Promise<{ png, messages, broken? }>, stop() }. A worker that dies (its
// module cannot load, memory runs out outside the library) fails the file it had, as
// `broken`, so that its caller starts another for the next file.
export function startWorker() {
  const worker = new Worker(WORKER_URL);
  let pending = null;
  const settle = (result) => {
    const resolve = pending;
    pending = null;
    resolve?.(result);
  };
  const died = (error) => settle({ png: null, messages: [{ kind: 'error', text: error }], broken: true });
  worker.on('message', settle);
  worker.on('error', (error) => died(error instanceof RangeError ? 'out of memory' : String(error?.message ?? error)));
  worker.on('exit', () => died('the worker stopped'));
  return {
    run(job) {
      return new Promise((resolve) => {
        pending = resolve;
        worker.postMessage(job);
      });
    },
    stop() {
      return worker.terminate();
    },
  };
}
