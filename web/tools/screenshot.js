// The README's picture of the page: the sample leaf and a few generated sprites fixed with
// -fill smooth, a pair of coins at mip level 2 over the light background, where the
// original's dark rim shows and the result's does not. It fails, rather than
// taking a picture, if the page shows an error or does not draw both sides.
//
//   node web/tools/screenshot.js SITE_FOLDER OUTPUT.png
import { mkdtemp, readFile, rm, writeFile, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.js';
import { serve } from './serve.js';
import { drawDiscs, encodePng, spriteFiles } from './images.js';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const [site, output] = process.argv.slice(2);
if (!site || !output) {
  console.error('usage: node web/tools/screenshot.js SITE_FOLDER OUTPUT.png');
  process.exit(2);
}

const folder = await mkdtemp(path.join(tmpdir(), 'halofix-shot-'));
const server = await serve(site);
const browser = await launchBrowser({ viewport: { width: 1360, height: 820 }, deviceScaleFactor: 1 });
try {
  const generated = spriteFiles();
  const coins = drawDiscs(64, 64, [
    { x: 20, y: 22, radius: 13, colour: [236, 190, 70] },
    { x: 44, y: 40, radius: 15, colour: [210, 160, 50] },
  ]);
  const files = {
    'leaf.png': await readFile(path.join(repo, 'samples/leaf.png')),
    'coins.png': encodePng({ ...coins, samples: coins.data }),
    'sprite.png': generated['art/sprite.png'],
    'pair.tga': generated['art/icons/pair.tga'],
    'ring.png': generated['art/grey/ring.png'],
    'diamond.png': generated['art/grey/diamond.png'],
  };
  const paths = [];
  for (const [name, bytes] of Object.entries(files)) {
    paths.push(path.join(folder, name));
    await mkdir(path.dirname(paths.at(-1)), { recursive: true });
    await writeFile(paths.at(-1), bytes);
  }
  const page = await browser.context.newPage();
  const failures = [];
  page.on('pageerror', (error) => failures.push(error.message));
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  await page.locator('label', { has: page.locator('input[name="fill"][value="smooth"]') }).click();
  await page.setInputFiles('#pick-files', paths);
  await page.waitForFunction((count) => {
    const rows = [...document.querySelectorAll('.file')];
    return rows.length === count && rows.every((row) => row.dataset.state === 'done');
  }, paths.length);
  await page.locator('label', { has: page.locator('input[name="level"][value="2"]') }).click();
  await page.waitForSelector('#viewer[data-original-ready="true"][data-result-ready="true"]');
  if (failures.length > 0) throw new Error(`the page failed: ${failures.join('; ')}`);
  await page.click(`.file[data-path="coins.png"]`);
  await page.waitForSelector('#viewer[data-original-ready="true"][data-result-ready="true"]');
  await page.screenshot({ path: output });
  console.log(`web: screenshot saved as ${output}`);
} finally {
  await browser.close();
  await server.close();
  await rm(folder, { recursive: true, force: true });
}
