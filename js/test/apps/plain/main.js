// An app that uses halofix as a page would, built by each bundler with its defaults: the
// library on the page's thread after ready(), and a pool of workers. What it made goes to
// window.report, as SHA-256 digests.
import { createPool, fix, ready } from 'halofix';

const hex = async (bytes) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]
  .map((byte) => byte.toString(16).padStart(2, '0')).join('');

async function run() {
  const input = new Uint8Array(await (await fetch('input.png')).arrayBuffer());
  const options = { radius: 'all', fill: 'smooth', compress: 'small' };
  const pool = createPool({ size: 2 });
  const steps = [];
  const inPool = await Promise.all([
    pool.fix(input, options, { onProgress: ({ step }) => steps.push(step) }),
    pool.fix(input, options),
  ]);
  await pool.close();
  await ready();
  const onPage = fix(input, options);
  return { onPage: await hex(onPage), inPool: await Promise.all(inPool.map(hex)), steps };
}

run().then(
  (report) => { window.report = report; },
  (error) => { window.report = { failed: `${error.name}: ${error.message}` }; },
);
