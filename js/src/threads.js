// Threads on both platforms: Node's worker_threads or the browser's module workers,
// behind the few calls the pool (pool.js) and its workers (pool_worker.js) make.
import { inNode, nodeModule, nodeModuleNow } from './platform.js';

// The cores this process may use.
export function availableCores() {
  const os = nodeModuleNow('os');
  if (os !== null) return (os.availableParallelism ? os.availableParallelism() : os.cpus().length) || 1;
  return globalThis.navigator?.hardwareConcurrency || 4;
}

// The pool's worker as one self-contained script, for pages built by a bundler that
// neither bundles `new Worker(new URL(...))` nor emits the files it names (esbuild):
// the worker is then started from that script's text.
async function fallbackWorkerUrl() {
  const { workerScript } = await import('../dist/halofix_inline.js');
  return URL.createObjectURL(new Blob([workerScript], { type: 'text/javascript' }));
}

function browserWorker(worker, fail, started) {
  worker.onmessage = (event) => started.message(event.data);
  worker.onmessageerror = () => fail(new Error('a message from the worker could not be read'));
  worker.onerror = (event) => {
    event.preventDefault();
    fail(new Error(event.message || 'the worker could not load its module'));
  };
}

// Starts a worker that runs the module at `url` (the pool's own worker when undefined),
// resolving to { post(data, transfer), hold(busy), stop() }. `message` gets what it posts;
// `failure` is called once, with an Error, when it crashes, runs out of memory, ends or
// cannot start, but not after stop(). In a browser the pool's own worker that cannot be
// loaded from its file is started once more from its script's text, before `failure`.
export async function startThread(url, { message, failure }) {
  let ended = false;
  const fail = (error) => {
    if (!ended) {
      ended = true;
      failure(error);
    }
  };
  if (inNode) {
    const threads = await nodeModule('worker_threads');
    const worker = new threads.Worker(url ?? new URL('./pool_worker.js', import.meta.url));
    worker.on('message', message);
    worker.on('messageerror', fail);
    worker.on('error', fail);
    worker.on('exit', (code) => fail(new Error(`the worker ended with exit code ${code}`)));
    return {
      post: (data, transfer) => worker.postMessage(data, transfer),
      // An idle worker must not keep Node running; one at work must, or an awaited job
      // would end with the process.
      hold: (busy) => (busy ? worker.ref() : worker.unref()),
      stop: () => {
        ended = true;
        return worker.terminate();
      },
    };
  }
  let worker = null;
  let heard = false; // the worker's module loaded: it has posted
  let fallback = url === undefined;
  const early = []; // what was posted before it was heard from, to give a replacement
  const started = {
    message: (data) => {
      heard = true;
      early.length = 0;
      message(data);
    },
  };
  const lost = (error) => {
    if (heard || !fallback) {
      fail(error);
      return;
    }
    // The pool's worker module was not there: its script's text, once.
    fallback = false;
    worker?.terminate();
    worker = null;
    fallbackWorkerUrl().then((script) => {
      if (ended) return;
      worker = new Worker(script, { name: 'halofix' });
      URL.revokeObjectURL(script);
      browserWorker(worker, lost, started);
      for (const [data, transfer] of early) worker.postMessage(data, transfer);
    }, () => fail(error));
  };
  try {
    // Written out in full, so that bundlers see the worker's module and bundle it.
    worker = url === undefined
      ? new Worker(new URL('./pool_worker.js', import.meta.url), { type: 'module', name: 'halofix' })
      : new Worker(url, { type: 'module', name: 'halofix' });
    browserWorker(worker, lost, started);
  } catch (error) {
    if (!fallback) throw error;
    lost(error); // no import.meta here (an IIFE bundle)
  }
  return {
    post: (data, transfer) => {
      if (!heard) early.push([data, transfer]);
      worker?.postMessage(data, transfer);
    },
    hold: () => {},
    stop: async () => {
      ended = true;
      worker?.terminate();
    },
  };
}

// The worker's side: what the thread that started it sends, and the way back. Resolves to
// { listen(handler), post(data, transfer) }.
export async function parentEnd() {
  if (inNode) {
    const port = (await nodeModule('worker_threads')).parentPort;
    return {
      listen: (handler) => port.on('message', handler),
      post: (data, transfer) => port.postMessage(data, transfer),
    };
  }
  return {
    listen: (handler) => {
      globalThis.onmessage = (event) => handler(event.data);
    },
    post: (data, transfer) => globalThis.postMessage(data, transfer),
  };
}
