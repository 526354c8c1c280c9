// Run as its own process by the pool tests, with a small JavaScript heap
// (--max-old-space-size), which the workers get too: a worker that runs out of memory
// fails its job with the reason, and the pool goes on with a new worker.
import { createPool } from '../../src/pool.js';

const pool = createPool({ size: 1 }, new URL('./misbehaving_worker.js', import.meta.url));
const order = (text) => pool.decode(new TextEncoder().encode(text));
const waiting = [order('out of memory'), order('after it')];
const [failed, after] = await Promise.allSettled(waiting);
await pool.close();
process.stdout.write(`${JSON.stringify({ failed: failed.reason?.message, code: failed.reason?.cause?.code, after: after.value })}\n`);
