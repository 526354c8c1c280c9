// A pool of module workers, each with its own WebAssembly instance. Jobs wait in order for a
// free worker; their input is read only then, so a thousand dropped files are not all in
// memory at once. A cancelled job that is running ends with its worker, which a new one
// replaces: a large atlas cannot be interrupted any other way.

export class Cancelled extends Error {
  constructor() {
    super('cancelled');
    this.name = 'Cancelled';
  }
}

// A WebAssembly memory never shrinks: a worker that held a large image is replaced after
// it, so that a batch of atlases does not keep gigabytes in every worker.
const RECYCLE_ABOVE_PIXELS = 4096 * 4096;

export function createWorkerPool({ url, size, name }) {
  const slots = new Set();
  const idle = [];
  const queue = [];
  let nextId = 1;
  let startFailure = null;

  function spawn() {
    const slot = { worker: new Worker(url, { type: 'module', name }), job: null };
    slots.add(slot);
    slot.worker.onmessage = ({ data }) => {
      if (data.ready) {
        release(slot);
        return;
      }
      const job = slot.job;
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
        replace(slot);
      } else {
        // It died before it was ready: the library could not start here, and would not
        // start in a new worker either.
        startFailure = new Error(`the library could not start: ${message}`);
        slot.worker.terminate();
        for (const waiting of queue.splice(0)) waiting.reject(startFailure);
      }
    };
  }

  function replace(slot) {
    slot.worker.terminate();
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
    if (slot.job !== job) return; // cancelled while its input was being read
    slot.worker.postMessage({ ...message.data, id: job.id }, message.transfer ?? []);
  }

  for (let i = 0; i < size; i++) spawn();

  return {
    // Runs a job: `build` returns (or resolves to) { data: { kind, ... }, transfer }.
    // `tag` groups jobs for cancel(); `heavy` replaces the worker after the job.
    run(build, { tag = '', heavy = false } = {}) {
      if (startFailure) return Promise.reject(startFailure);
      return new Promise((resolve, reject) => {
        queue.push({ id: nextId++, build, tag, heavy, resolve, reject });
        pump();
      });
    },

    // Cancels the waiting and running jobs with this tag (every job with no tag given).
    cancel(tag) {
      const matches = (job) => tag === undefined || job.tag === tag;
      for (let i = queue.length - 1; i >= 0; i--) {
        if (matches(queue[i])) queue.splice(i, 1)[0].reject(new Cancelled());
      }
      for (const slot of [...slots]) {
        if (slot.job && matches(slot.job)) {
          const job = slot.job;
          slot.job = null;
          job.reject(new Cancelled());
          replace(slot);
        }
      }
    },
  };
}
