// The same work as index.js's functions on worker threads, each with its own instance of
// the library, so that a large image never blocks the thread that asks. The library is
// compiled once, on this thread, and each worker makes its instance from that compiled
// module. Arguments are checked here, before anything goes to a worker, so that they fail
// as they do on the calling thread. Inputs are copied once into buffers that are
// transferred to the worker (the caller's own stay usable); results come back
// transferred, not copied. Each job may carry an AbortSignal and a progress callback.
import {
  bytesOf, checkedImage, compressionOf, dilateOptionsOf, jobOptionsOf, poolSizeOf, runOptionsOf,
} from './arguments.js';
import { errorFromData } from './errors.js';
import { compiledLibrary } from './library_file.js';
import { availableCores, startThread } from './threads.js';

// A copy in a buffer of its own, which can be transferred. (Not slice(): a Buffer's is a
// view of the same memory, often of Node's shared pool.)
function copyOf(view) {
  const copy = new Uint8Array(view.length);
  copy.set(view);
  return copy;
}

// A pool of `size` workers (default: the cores available), started as jobs come and kept
// until close() or terminate(). `workerUrl` replaces the worker's module, for tests.
export function createPool(options, workerUrl = undefined) {
  const size = poolSizeOf(options, availableCores());
  const workers = new Set(); // { thread, ready, job }
  const queue = [];
  let nextId = 1;
  let closed = false; // no new jobs: close() or terminate() was called
  let closing = null; // close()'s promise and its resolve, while jobs still run
  let stopped = null; // the promise of every worker stopped

  // Starts a worker: the compiled library first (once for the pool), then the thread,
  // which is sent the library. A worker that cannot be created (a page opened from a
  // file, where module workers are not allowed) or a library that cannot be loaded fails
  // the waiting jobs as a worker that crashes would.
  function startWorker() {
    const worker = { thread: null, ready: false, job: null, gone: false };
    workers.add(worker);
    compiledLibrary()
      .then((library) => {
        if (worker.gone) return undefined;
        return startThread(workerUrl, {
          message: (data) => received(worker, data),
          failure: (error) => lost(worker, error),
        }).then((thread) => {
          if (worker.gone) {
            thread.stop();
            return;
          }
          worker.thread = thread;
          thread.hold(true);
          thread.post({ init: library });
        });
      })
      .catch((error) => {
        if (worker.gone) return;
        workers.delete(worker);
        worker.gone = true;
        noWorkerStarts(error);
        dispatch();
      });
  }

  // Every waiting job fails when no worker could start, rather than waiting for one that
  // never comes; while one is ready, they wait for it.
  function noWorkerStarts(error) {
    if (![...workers].some((worker) => worker.ready)) {
      for (const job of queue.splice(0)) {
        job.reject(new Error(`halofix worker could not start: ${error.message}`, { cause: error }));
      }
    }
  }

  function send(worker, job) {
    worker.job = job;
    worker.thread.hold(true);
    try {
      worker.thread.post({ id: job.id, operation: job.operation, args: job.args }, job.transfer);
    } catch (error) {
      worker.job = null;
      worker.thread.hold(false);
      job.reject(error);
    }
  }

  function dispatch() {
    for (const worker of workers) {
      if (queue.length === 0) break;
      if (worker.ready && worker.job === null) send(worker, queue.shift());
    }
    let starting = [...workers].filter((worker) => !worker.ready).length;
    while (queue.length > starting && workers.size < size) {
      startWorker();
      starting += 1;
    }
    if (closing !== null && queue.length === 0 && [...workers].every((worker) => worker.job === null)) {
      const { resolve } = closing;
      closing = null;
      resolve(stopAll());
    }
  }

  function received(worker, data) {
    if (data.ready) {
      worker.ready = true;
      worker.thread.hold(false);
      dispatch();
      return;
    }
    if (data.startFailed) {
      lost(worker, new Error(data.startFailed));
      return;
    }
    const job = worker.job;
    if (job === null || data.id !== job.id) return;
    if (data.step) {
      job.progress(data.step);
      return;
    }
    finished(worker, job);
    if (data.error) {
      job.reject(errorFromData(data.error));
      if (data.fatal) retire(worker);
    } else {
      try {
        job.resolve(job.finish(data.result));
      } catch (error) {
        job.reject(error);
      }
    }
    dispatch();
  }

  function finished(worker, job) {
    worker.job = null;
    worker.thread.hold(false);
    job.settle();
  }

  function retire(worker) {
    workers.delete(worker);
    worker.gone = true;
    worker.thread?.stop();
  }

  // A worker that crashed, ran out of memory, ended or could not start: its job fails
  // with the reason.
  function lost(worker, error) {
    if (worker.gone) return;
    retire(worker);
    if (worker.job !== null) {
      const { job } = worker;
      worker.job = null;
      job.settle();
      job.reject(new Error(`halofix worker stopped: ${error.message}`, { cause: error }));
    }
    if (!worker.ready) noWorkerStarts(error);
    dispatch();
  }

  function stopAll() {
    const threads = [...workers].map((worker) => {
      worker.gone = true;
      return worker.thread;
    }).filter((thread) => thread !== null);
    workers.clear();
    stopped = Promise.all(threads.map((thread) => thread.stop())).then(() => undefined);
    return stopped;
  }

  // An aborted job: out of the queue, or, when a worker has it, the worker ended (a
  // running job cannot be stopped any other way) and a new one started for what waits.
  function abort(job) {
    const waiting = queue.indexOf(job);
    if (waiting >= 0) {
      queue.splice(waiting, 1);
    } else {
      const worker = [...workers].find((candidate) => candidate.job === job);
      if (worker === undefined) return;
      worker.job = null;
      retire(worker);
    }
    job.settle();
    job.reject(job.signal.reason ?? new DOMException('This operation was aborted', 'AbortError'));
    dispatch();
  }

  // `job`: { signal, onProgress } as jobOptionsOf checked them.
  function submit(operation, args, transfer, finish, { signal, onProgress }) {
    if (closed) {
      return Promise.reject(new Error('the halofix pool is closed'));
    }
    if (signal?.aborted) {
      return Promise.reject(signal.reason ?? new DOMException('This operation was aborted', 'AbortError'));
    }
    return new Promise((resolve, reject) => {
      const job = { id: nextId++, operation, args, transfer, finish, resolve, reject, signal };
      const onAbort = () => abort(job);
      signal?.addEventListener('abort', onAbort, { once: true });
      job.settle = () => signal?.removeEventListener('abort', onAbort);
      job.progress = (step) => {
        if (onProgress) {
          try {
            onProgress({ step });
          } catch (error) {
            // The caller's fault, reported as the platform reports an uncaught error; the
            // job goes on.
            if (typeof reportError === 'function') reportError(error);
            else queueMicrotask(() => { throw error; });
          }
        }
      };
      queue.push(job);
      dispatch();
    });
  }

  // A copy of the pixels, to transfer; the caller's image gets the result.
  function pixelsOf(image) {
    const { data, width, height } = checkedImage(image);
    return { data, copy: { data: copyOf(data), width, height } };
  }

  return {
    size,

    // fix() on a worker: resolves to the PNG's bytes.
    async fix(bytes, options, job) {
      runOptionsOf(options);
      const checked = jobOptionsOf(job);
      const input = copyOf(bytesOf(bytes));
      return submit('fix', { bytes: input, options: options ?? undefined }, [input.buffer], (png) => png, checked);
    },

    // decode() on a worker: resolves to { data, width, height, channels }.
    async decode(bytes, job) {
      const checked = jobOptionsOf(job);
      const input = copyOf(bytesOf(bytes));
      return submit('decode', { bytes: input }, [input.buffer], (image) => image, checked);
    },

    // dilate() on a worker: the image's pixels are read now and written when it
    // resolves, to the image itself.
    async dilate(image, options, job) {
      dilateOptionsOf(options);
      const checked = jobOptionsOf(job);
      const { data, copy } = pixelsOf(image);
      return submit('dilate', { image: copy, options: options ?? undefined }, [copy.data.buffer], (result) => {
        data.set(result);
        return image;
      }, checked);
    },

    // premultiply() on a worker, written back as dilate's result is.
    async premultiply(image, job) {
      const checked = jobOptionsOf(job);
      const { data, copy } = pixelsOf(image);
      return submit('premultiply', { image: copy }, [copy.data.buffer], (result) => {
        data.set(result);
        return image;
      }, checked);
    },

    // encodePng() on a worker: resolves to the PNG's bytes.
    async encodePng(image, options, job) {
      compressionOf(options);
      const checked = jobOptionsOf(job);
      const { copy } = pixelsOf(image);
      return submit('encodePng', { image: copy, options: options ?? undefined }, [copy.data.buffer], (png) => png, checked);
    },

    // measureHalo() on a worker: both images are read now; resolves to the four figures.
    async measureHalo(original, result, job) {
      const checked = jobOptionsOf(job);
      const before = pixelsOf(original).copy;
      const after = pixelsOf(result).copy;
      if (before.width !== after.width || before.height !== after.height) {
        throw new RangeError(`original and result must be the same size, got ${before.width} × ${before.height} and ${after.width} × ${after.height}`);
      }
      return submit('measureHalo', { original: before, result: after }, [before.data.buffer, after.data.buffer],
        (figures) => figures, checked);
    },

    // Takes no more jobs, lets those already given finish, then ends the workers.
    close() {
      if (stopped !== null) return stopped;
      closed = true;
      if (closing === null) {
        let resolve;
        const promise = new Promise((done) => {
          resolve = done;
        });
        closing = { promise, resolve };
        dispatch();
        return promise;
      }
      return closing.promise;
    },

    // Ends the workers now: jobs not finished fail.
    terminate() {
      closed = true;
      const reason = () => new Error('the halofix pool was terminated');
      for (const job of queue.splice(0)) {
        job.settle();
        job.reject(reason());
      }
      for (const worker of workers) {
        if (worker.job !== null) {
          worker.job.settle();
          worker.job.reject(reason());
        }
        worker.job = null;
      }
      const done = stopped ?? stopAll();
      if (closing !== null) {
        closing.resolve(done);
        closing = null;
      }
      return done;
    },
  };
}
