// Threads on both platforms: Node's worker_threads or the browser's module workers,
// behind the few calls the pool (pool.js) and its workers (pool_worker.js) make.

const inNode = typeof process === 'object' && typeof process.versions?.node === 'string';

// Loaded through a computed name, so that bundlers building for browsers leave it alone.
function nodeModule(name) {
  return import(/* webpackIgnore: true */ /* @vite-ignore */ `node:${name}`);
}

const node = inNode ? { threads: await nodeModule('worker_threads'), os: await nodeModule('os') } : null;

// The cores this process may use.
export function availableCores() {
  if (node) {
    return (node.os.availableParallelism ? node.os.availableParallelism() : node.os.cpus().length) || 1;
  }
  return globalThis.navigator?.hardwareConcurrency || 4;
}

// Starts a worker that runs the module at `url` (the pool's own worker when undefined).
// `message` gets what it posts; `failure` is called once, with an Error, when it crashes,
// runs out of memory, ends or cannot start, but not after stop().
export function startThread(url, { message, failure }) {
  let ended = false;
  const fail = (error) => {
    if (!ended) {
      ended = true;
      failure(error);
    }
  };
  if (node) {
    const worker = new node.threads.Worker(url ?? new URL('./pool_worker.js', import.meta.url));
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
  // Written out in full, so that bundlers see the worker's module and bundle it.
  const worker = url === undefined
    ? new Worker(new URL('./pool_worker.js', import.meta.url), { type: 'module', name: 'halofix' })
    : new Worker(url, { type: 'module', name: 'halofix' });
  worker.onmessage = (event) => message(event.data);
  worker.onmessageerror = () => fail(new Error('a message from the worker could not be read'));
  worker.onerror = (event) => {
    event.preventDefault();
    fail(new Error(event.message || 'the worker could not load its module'));
  };
  return {
    post: (data, transfer) => worker.postMessage(data, transfer),
    hold: () => {},
    stop: async () => {
      ended = true;
      worker.terminate();
    },
  };
}

// The worker's side: what the thread that started it sends, and the way back.
export function parentEnd() {
  if (node) {
    const port = node.threads.parentPort;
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
