// The page end to end on real sprites against the native tool's batch mode, side by side
// in one run: the native batch run on the files (the page's default options, -fill
// smooth), the page picking them through its file input until every one is shown fixed,
// and the native run once more; the page's time is then given as a ratio to the native
// runs' mean. Also times the zip of all of them, downloaded.
//
//   node web/tools/bench_page.js SITE_FOLDER NATIVE_TOOL FILE...
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { launchBrowser } from './browser.js';
import { cpuLoad } from './measure.js';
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
const nativeRun = () => {
  const start = performance.now();
  execFileSync(tool, ['-q', '-fill', 'smooth', '-o', path.join(scratch, 'native'), ...files], { stdio: 'ignore' });
  return performance.now() - start;
};
try {
  const loadBefore = cpuLoad();
  const nativeBefore = nativeRun();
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

  const native = (nativeBefore + nativeRun()) / 2;

  console.log(`${files.length} files, ${workers} cores, load average ${loadBefore} before, ${cpuLoad()} after`);
  console.log(`native tool, batch mode (-fill smooth -o), mean of the runs before and after: ${(native / 1000).toFixed(2)} s`);
  console.log(`page: every file shown fixed in ${(fixed / 1000).toFixed(2)} s (${(fixed / native).toFixed(2)} × native; ` +
    `${failed} failed), the zip of all downloaded in ${(zipped / 1000).toFixed(2)} s`);
} finally {
  await browser.close();
  server.close?.();
  await rm(scratch, { recursive: true, force: true });
}
process.exit(0);
