// The same work as index.js's functions on worker threads, each with its own instance of
// the library, so that a large image never blocks the thread that asks. Arguments are
// checked here, before anything goes to a worker, so that they fail as they do on the
// calling thread. Inputs are copied once into buffers that are transferred to the worker
// (the caller's own stay usable); results come back transferred, not copied.
import {
  bytesOf, checkedImage, compressionOf, dilateOptionsOf, poolSizeOf, runOptionsOf,
} from './arguments.js';
import { errorFromData } from './errors.js';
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

  // Whether it started; a worker that cannot even be created (a page opened from a file,
  // where module workers are not allowed) fails the waiting jobs as one that crashes would.
  function startWorker() {
    const worker = { thread: null, ready: false, job: null };
    try {
      worker.thread = startThread(workerUrl, {
        message: (data) => received(worker, data),
        failure: (error) => lost(worker, error),
      });
    } catch (error) {
      noWorkerStarts(error);
      return false;
    }
    workers.add(worker);
    return true;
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
    while (queue.length > starting && workers.size < size && startWorker()) {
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
    const job = worker.job;
    if (job === null || data.id !== job.id) return;
    worker.job = null;
    worker.thread.hold(false);
    if (data.error) {
      job.reject(errorFromData(data.error));
      if (data.fatal) {
        workers.delete(worker);
        worker.thread.stop();
      }
    } else {
      try {
        job.resolve(job.finish(data.result));
      } catch (error) {
        job.reject(error);
      }
    }
    dispatch();
  }

  // A worker that crashed, ran out of memory, ended or could not start: its job fails
  // with the reason.
  function lost(worker, error) {
    workers.delete(worker);
    worker.thread.stop();
    if (worker.job !== null) {
      worker.job.reject(new Error(`halofix worker stopped: ${error.message}`, { cause: error }));
      worker.job = null;
    }
    if (!worker.ready) noWorkerStarts(error);
    dispatch();
  }

  function stopAll() {
    const threads = [...workers].map((worker) => worker.thread);
    workers.clear();
    stopped = Promise.all(threads.map((thread) => thread.stop())).then(() => undefined);
    return stopped;
  }

  function submit(operation, args, transfer, finish) {
    if (closed) {
      return Promise.reject(new Error('the halofix pool is closed'));
    }
    return new Promise((resolve, reject) => {
      queue.push({ id: nextId++, operation, args, transfer, finish, resolve, reject });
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
    async fix(bytes, options) {
      runOptionsOf(options);
      const input = copyOf(bytesOf(bytes));
      return submit('fix', { bytes: input, options: options ?? undefined }, [input.buffer], (png) => png);
    },

    // decode() on a worker: resolves to { data, width, height, channels }.
    async decode(bytes) {
      const input = copyOf(bytesOf(bytes));
      return submit('decode', { bytes: input }, [input.buffer], (image) => image);
    },

    // dilate() on a worker: the image's pixels are read now and written when it
    // resolves, to the image itself.
    async dilate(image, options) {
      dilateOptionsOf(options);
      const { data, copy } = pixelsOf(image);
      return submit('dilate', { image: copy, options: options ?? undefined }, [copy.data.buffer], (result) => {
        data.set(result);
        return image;
      });
    },

    // premultiply() on a worker, written back as dilate's result is.
    async premultiply(image) {
      const { data, copy } = pixelsOf(image);
      return submit('premultiply', { image: copy }, [copy.data.buffer], (result) => {
        data.set(result);
        return image;
      });
    },

    // encodePng() on a worker: resolves to the PNG's bytes.
    async encodePng(image, options) {
      compressionOf(options);
      const { copy } = pixelsOf(image);
      return submit('encodePng', { image: copy, options: options ?? undefined }, [copy.data.buffer], (png) => png);
    },

    // measureHalo() on a worker: both images are read now; resolves to the four figures.
    async measureHalo(original, result) {
      const before = pixelsOf(original).copy;
      const after = pixelsOf(result).copy;
      if (before.width !== after.width || before.height !== after.height) {
        throw new RangeError(`original and result must be the same size, got ${before.width} × ${before.height} and ${after.width} × ${after.height}`);
      }
      return submit('measureHalo', { original: before, result: after }, [before.data.buffer, after.data.buffer],
        (figures) => figures);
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
      for (const job of queue.splice(0)) job.reject(reason());
      for (const worker of workers) {
        if (worker.job !== null) worker.job.reject(reason());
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
