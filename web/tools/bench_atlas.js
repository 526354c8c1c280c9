// The page on one large atlas against the native tool, side by side in one run: each round
// runs the native tool on the file (the page's default options: -fill smooth), then the
// page in a fresh headless Chromium, picked through its file input until the result and
// both pictures are shown. Prints the times and peak memories (the native tool's resident
// size; the page's, every Chromium process together) and their ratios, and the longest
// stall of the page's own thread during the run, from when the page lists the file.
//
//   node web/tools/bench_atlas.js SITE_FOLDER NATIVE_TOOL ATLAS.png [ROUNDS]
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { launchBrowser } from './browser.js';
import { cpuLoad, sampleMemory, timedRun, watchStalls } from './measure.js';
import { serve } from './serve.js';

const [site, tool, atlas, roundsText = '1'] = process.argv.slice(2);
if (!site || !tool || !atlas) {
  console.error('usage: node web/tools/bench_atlas.js SITE_FOLDER NATIVE_TOOL ATLAS.png [ROUNDS]');
  process.exit(2);
}
const LONG = { timeout: 60 * 60 * 1000 };
const GiB = 1024 ** 3;

async function pageRound(server) {
  const browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await browser.context.newPage();
    await page.addInitScript(watchStalls);
    await page.goto(server.url);
    await page.waitForSelector('body[data-ready="true"]');
    await page.waitForTimeout(500); // the workers started
    const memory = sampleMemory();
    const start = performance.now();
    await page.setInputFiles('#pick-files', atlas);
    // Stalls count from when the page lists the file: taking it in is the browser's work.
    await page.waitForSelector('.file');
    await page.evaluate(() => window.stallWatch.reset());
    await page.waitForSelector('.file[data-state="done"]', LONG);
    const fixed = (performance.now() - start) / 1000;
    await page.waitForSelector('#viewer[data-original-ready="true"][data-result-ready="true"]', LONG);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const shown = (performance.now() - start) / 1000;
    const { longest: stall, at: stallAt } = await page.evaluate(() => window.stallWatch);
    return { fixed, shown, stall, stallAt: stallAt / 1000, peakBytes: memory.stop() };
  } finally {
    await browser.close();
  }
}

const server = await serve(site);
const scratch = await mkdtemp(path.join(tmpdir(), 'halofix-bench-'));
try {
  console.log(`${path.basename(atlas)}, ${Number(roundsText)} round(s), load average ${cpuLoad()}`);
  for (let round = 1; round <= Number(roundsText); round++) {
    const native = timedRun(tool, ['-fill', 'smooth', atlas, path.join(scratch, 'native.png')]);
    const page = await pageRound(server);
    console.log(`round ${round}: native ${native.seconds.toFixed(2)} s, ${(native.peakBytes / GiB).toFixed(2)} GiB; `
      + `page fixed in ${page.fixed.toFixed(2)} s, shown in ${page.shown.toFixed(2)} s (${(page.shown / native.seconds).toFixed(2)} × native), `
      + `${(page.peakBytes / GiB).toFixed(2)} GiB in all Chromium processes (${(page.peakBytes / native.peakBytes).toFixed(2)} × native); `
      + `longest stall of the page's thread ${Math.round(page.stall)} ms (at ${page.stallAt.toFixed(1)} s)`);
  }
  console.log(`load average afterwards ${cpuLoad()}`);
} finally {
  await server.close();
  await rm(scratch, { recursive: true, force: true });
}
process.exit(0);
