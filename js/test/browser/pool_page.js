// Run in headless Chromium by browser.test.js: the package's functions on the page's
// thread and in a pool of module Web Workers, on the images the test serves; what each
// gave goes back to the test as SHA-256 digests.
import { HalofixError, createPool, decode, dilate, fix, ready, version } from '../../src/index.js';

const hex = async (bytes) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]
  .map((byte) => byte.toString(16).padStart(2, '0')).join('');
const fetched = async (name) => new Uint8Array(await (await fetch(`/images/${name}`)).arrayBuffer());

async function run() {
  const { names, refused, options } = await (await fetch('/images/')).json();
  const files = await Promise.all(names.map(fetched));
  const report = { onPage: [], inPool: [] };
  try {
    fix(files[0]);
  } catch (error) {
    report.beforeReady = error.message;
  }
  // A pool needs nothing on the page's thread: its workers get the compiled library.
  const early = createPool({ size: 1 });
  report.poolBeforeReady = await hex(await early.fix(files[0], options));
  await early.close();
  await ready();
  report.version = version();
  for (const bytes of files) report.onPage.push(await hex(fix(bytes, options)));

  const pool = createPool({ size: 2 });
  report.defaultSize = createPool().size === navigator.hardwareConcurrency;
  const pngs = await Promise.all(files.map((bytes) => pool.fix(bytes, options)));
  for (const png of pngs) report.inPool.push(await hex(png));

  const decoded = decode(files[0]);
  const here = new ImageData(decoded.data.slice(), decoded.width, decoded.height);
  const there = new ImageData(decoded.data.slice(), decoded.width, decoded.height);
  dilate(here, { radius: 'all' });
  report.imageDataReturned = (await pool.dilate(there, { radius: 'all' })) === there;
  report.imageDataSame = (await hex(here.data)) === (await hex(there.data));

  try {
    await pool.decode(await fetched(refused));
  } catch (error) {
    report.refusal = { isHalofixError: error instanceof HalofixError, message: error.message, status: error.status };
  }
  try {
    await pool.fix(files[0], { radius: 0 });
  } catch (error) {
    report.wrongArgument = `${error.name}: ${error.message}`;
  }
  await pool.close();
  await pool.fix(files[0]).catch((error) => { report.afterClose = error.message; });
  return report;
}

run().catch((error) => ({ failed: `${error.name}: ${error.message}\n${error.stack}` }))
  .then((report) => fetch('/report', { method: 'POST', body: JSON.stringify(report) }));
