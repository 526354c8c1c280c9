// A pool of module workers, each with its own WebAssembly instance made from the one module
// the page compiles (library_file.js: fetched and compiled once, shared). Jobs wait in order
// for a free worker; their input is taken only then, so a thousand dropped files are not all
// in memory at once. A cancelled job that is running ends with its worker, which a new one
// replaces: a large atlas cannot be interrupted any other way.
import { compiledLibrary } from './lib/src/library_file.js';

export class Cancelled extends Error {
  constructor() {
    super('cancelled');
    this.name = 'Cancelled';
  }
}

// A WebAssembly memory never shrinks: a worker that held a large image is replaced after
// it, so that a batch of atlases does not keep gigabytes in every worker.
const RECYCLE_ABOVE_PIXELS = 2048 * 2048;

export function createWorkerPool({ url, size, name }) {
  const slots = new Set();
  const idle = [];
  const queue = [];
  let nextId = 1;
  let startFailure = null;

  function failAll(error) {
    startFailure = error;
    for (const waiting of queue.splice(0)) waiting.reject(error);
  }

  function spawn() {
    const slot = { worker: new Worker(url, { type: 'module', name }), job: null, ready: false };
    slots.add(slot);
    compiledLibrary().then((module) => slot.worker.postMessage({ init: module }), failAll);
    slot.worker.onmessage = ({ data }) => {
      if (data.ready) {
        slot.ready = true;
        release(slot);
        return;
      }
      if (data.startFailed) {
        failAll(new Error(`the library could not start: ${data.startFailed}`));
        return;
      }
      const job = slot.job;
      if (job === null || data.id !== job.id) return;
      if (data.step) {
        job.onStep?.(data.step, data.elapsed);
        return;
      }

      slot.job = null;
      if (data.ok) job.resolve(data);
      else job.reject(new Error(data.error));
      if ((data.width ?? 0) * (data.height ?? 0) > RECYCLE_ABOVE_PIXELS || job.heavy) replace(slot);
      else release(slot);
    };
    slot.worker.onerror = (event) => {
      event.preventDefault();
      const job = slot.job;
      slot.job = null;
      const message = event.message || 'the worker stopped';
      if (job) {
        job.reject(new Error(message));
        replace(slot, { busy: true });
      } else if (!slot.ready) {
        // It died before it was ready: the page's modules could not load here, and would
        // not load in a new worker either.
        slot.worker.terminate();
        failAll(new Error(`the library could not start: ${message}`));
      }
    };
  }

  // A worker in the middle of a job is ended at once; an idle one is asked to end itself,
  // so that giving back its memory (a large image's, gigabytes) is its own thread's work
  // and never the page's.
  function replace(slot, { busy = false } = {}) {
    if (busy) slot.worker.terminate();
    else slot.worker.postMessage({ close: true });
    slots.delete(slot);
    spawn();
  }

  function release(slot) {
    idle.push(slot);
    pump();
  }

  function pump() {
    while (idle.length > 0 && queue.length > 0) {
      start(idle.pop(), queue.shift());
    }
  }

  async function start(slot, job) {
    slot.job = job;
    let message;
    try {
      message = await job.build();
    } catch (error) {
      slot.job = null;
      job.reject(error);
      release(slot);
      return;
    }
    if (slot.job !== job) return; // cancelled while its input was being made
    slot.worker.postMessage({ ...message.data, id: job.id }, message.transfer ?? []);
  }

  // Workers start as jobs come, up to `size`: one large file alone needs no second one.
  function grow() {
    const starting = [...slots].filter((slot) => !slot.ready).length;
    if (queue.length > idle.length + starting && slots.size < size && !startFailure) spawn();
  }

  spawn();

  return {
    // Runs a job: `build` returns (or resolves to) { data: { kind, ... }, transfer }.
    // `tag` groups jobs for cancel(); `heavy` replaces the worker after the job;
    // `onStep(step, elapsed)` hears the steps the worker reports.
    run(build, { tag = '', heavy = false, onStep = null } = {}) {
      if (startFailure) return Promise.reject(startFailure);
      return new Promise((resolve, reject) => {
        queue.push({ id: nextId++, build, tag, heavy, onStep, resolve, reject });
        pump();
        grow();
      });
    },

    // Cancels the waiting and running jobs that `which(tag)` picks (every job when left out).
    cancel(which = () => true) {
      const picked = typeof which === 'function' ? which : (tag) => tag === which;
      for (let i = queue.length - 1; i >= 0; i--) {
        if (picked(queue[i].tag)) queue.splice(i, 1)[0].reject(new Cancelled());
      }
      for (const slot of [...slots]) {
        if (slot.job && picked(slot.job.tag)) {
          const job = slot.job;
          slot.job = null;
          job.reject(new Cancelled());
          replace(slot, { busy: true });
        }
      }
    },
  };
}
