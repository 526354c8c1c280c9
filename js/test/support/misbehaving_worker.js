// A stand-in for the pool's worker that fails on request, as a real one may: its job's
// bytes say how ('exit', 'throw', 'out of memory'); anything else comes back as it went.
import { parentPort } from 'node:worker_threads';

const held = [];
parentPort.on('message', ({ init, id, args }) => {
  if (init) {
    parentPort.postMessage({ ready: true }); // the pool's compiled library, not needed here
    return;
  }
  const order = new TextDecoder().decode(args.bytes);
  if (order === 'exit') {
    process.exit(3);
  } else if (order === 'throw') {
    setTimeout(() => {
      throw new Error('thrown where nothing catches it');
    });
  } else if (order === 'out of memory') {
    for (;;) held.push(new Array(100000).fill({ order }));
  } else {
    parentPort.postMessage({ id, result: order });
  }
});
