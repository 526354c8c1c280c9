// The page end to end on real sprites: picks the files through the page's file input,
// then times until every file is fixed and until the zip of all of them is downloaded.
// Prints the figures, and the native tool's batch run on the same files for scale.
//
//   node web/tools/bench_page.js SITE_FOLDER NATIVE_TOOL FILE...
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { launchBrowser } from './browser.js';
import { serve } from './serve.js';

const [site, tool, ...files] = process.argv.slice(2);
if (!site || !tool || files.length === 0) {
  console.error('usage: node web/tools/bench_page.js SITE_FOLDER NATIVE_TOOL FILE...');
  process.exit(2);
}
const LONG = { timeout: 30 * 60 * 1000 };

const server = await serve(site);
const browser = await launchBrowser();
const scratch = await mkdtemp(path.join(tmpdir(), 'halofix-bench-'));
try {
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  const workers = await page.evaluate(() => navigator.hardwareConcurrency);

  const start = performance.now();
  await page.setInputFiles('#pick-files', files);
  await page.waitForFunction((n) => {
    const rows = [...document.querySelectorAll('.file')];
    return rows.length === n && rows.every((row) => row.dataset.state === 'done' || row.dataset.state === 'failed');
  }, files.length, LONG);
  const fixed = performance.now() - start;
  const failed = await page.$$eval('.file[data-state="failed"]', (rows) => rows.length);

  const zipStart = performance.now();
  const [download] = await Promise.all([page.waitForEvent('download', LONG), page.click('#download-all')]);
  await download.saveAs(path.join(scratch, 'all.zip'));
  const zipped = performance.now() - zipStart;

  const nativeStart = performance.now();
  execFileSync(tool, ['-q', '-o', path.join(scratch, 'native'), ...files], { stdio: 'ignore' });
  const native = performance.now() - nativeStart;

  console.log(`page, ${files.length} files (${failed} failed), ${workers} cores: ` +
    `all fixed in ${(fixed / 1000).toFixed(2)} s (${(fixed / files.length).toFixed(1)} ms a file), ` +
    `zip of all downloaded in ${(zipped / 1000).toFixed(2)} s`);
  console.log(`native tool, batch mode on the same files: ${(native / 1000).toFixed(2)} s`);
} finally {
  await browser.close();
  server.close?.();
  await rm(scratch, { recursive: true, force: true });
}
process.exit(0);
