// The page in Debian's Chromium, driven as an artist would use it: files and a folder picked,
// options clicked, downloads saved. Every PNG it gives must be byte for byte what the native
// tool writes with the same options. Needs the built page (scripts/web.sh --build) and the
// native tool (build/release/halofix); scripts/test_web.sh makes both.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { get } from 'node:http';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../tools/browser.js';
import { CONTENT_SECURITY_POLICY, serve } from '../tools/serve.js';
import { SPRITE_COLOUR, atlasPng, hugeHeaderPng, spriteFiles } from '../tools/images.js';
import { watchStalls } from '../tools/measure.js';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const site = path.join(repo, 'build/web/site');
const native = path.join(repo, 'build/release/halofix');
const LONG = { timeout: 240_000 };

let folder; // the test's files
let server;
let browser;
const requests = []; // every URL the page and its workers asked for

// The files given to the page: a folder picked whole (its hidden file and its text file are
// not images the folder walk takes), and single files, two of them not images the tool reads.
const FOLDER = 'art';
const SINGLE_FILES = ['leaf.png', 'trunc.png', 'notes.txt'];
let inputs; // the paths the page lists, relative to `folder`

before(async () => {
  assert.ok(existsSync(path.join(site, 'index.html')), 'the page is not built: run scripts/web.sh --build');
  assert.ok(existsSync(native), 'the native tool is not built: build/release/halofix');
  folder = await mkdtemp(path.join(tmpdir(), 'halofix-web-test-'));
  for (const [name, bytes] of Object.entries(spriteFiles())) {
    await mkdir(path.dirname(path.join(folder, name)), { recursive: true });
    await writeFile(path.join(folder, name), bytes);
  }
  const leaf = await readFile(path.join(repo, 'samples/leaf.png'));
  await writeFile(path.join(folder, 'leaf.png'), leaf);
  await writeFile(path.join(folder, 'trunc.png'), leaf.subarray(0, 900));
  await writeFile(path.join(folder, 'notes.txt'), 'shopping list\n');
  inputs = [
    ...Object.keys(spriteFiles()).filter((name) => !name.includes('/.') && !name.endsWith('.txt')),
    ...SINGLE_FILES,
  ];
  server = await serve(site);
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  browser.context.on('request', (request) => requests.push(request.url()));
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

function runNative(args, cwd = folder) {
  const run = spawnSync(native, args, { cwd, encoding: 'utf8' });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

// What the tool writes for each input with `args`: output path → bytes; nothing for an
// input it refuses. The folder's files are named as `halofix -o out art` names them (within
// the folder), the others as `halofix -o out FILE` does.
async function nativeOutputs(args) {
  const out = await mkdtemp(path.join(tmpdir(), 'halofix-native-'));
  const outputs = new Map();
  try {
    runNative(['-q', ...args, '-o', out, FOLDER, ...SINGLE_FILES]);
    const walk = async (dir) => {
      for (const item of await readdir(dir, { withFileTypes: true })) {
        const file = path.join(dir, item.name);
        if (item.isDirectory()) await walk(file);
        else outputs.set(path.relative(out, file), await readFile(file));
      }
    };
    await walk(out);
  } finally {
    await rm(out, { recursive: true, force: true });
  }
  return outputs;
}

// Unzipped by Python's zipfile, not by the library that made the zip. Every entry says it
// was made on Unix with mode 644: Info-ZIP's unzip reads the UTF-8 flag of names only in
// such archives, and garbles names that are not ASCII in others.
async function unzip(bytes) {
  const dir = await mkdtemp(path.join(tmpdir(), 'halofix-zip-'));
  try {
    await writeFile(path.join(dir, 'all.zip'), bytes);
    const listing = spawnSync('/usr/bin/python3', ['-c', `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for entry in z.infolist():
        assert entry.create_system == 3 and entry.external_attr >> 16 == 0o100644, (entry.filename, entry.create_system, oct(entry.external_attr))
    z.extractall(sys.argv[2])
    print("\\n".join(z.namelist()))`, path.join(dir, 'all.zip'), path.join(dir, 'x')], { encoding: 'utf8' });
    assert.equal(listing.status, 0, listing.stderr);
    const files = new Map();
    for (const name of listing.stdout.trim().split('\n')) files.set(name, await readFile(path.join(dir, 'x', name)));
    return files;
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

async function download(page, click) {
  const [saved] = await Promise.all([page.waitForEvent('download'), click()]);
  return { name: saved.suggestedFilename(), bytes: await readFile(await saved.path()) };
}

// Clicks the label of a radio or checkbox, as a user does.
function labelOf(page, selector) {
  return page.locator('label', { has: page.locator(selector) });
}

// Sets every option, starting from dilate so that its own options can be changed.
async function setOptions(page, { premul = false, reach = 'default', radius, fill = 'mean', compress = 'default', strip = false }) {
  await labelOf(page, 'input[name="mode"][value="dilate"]').click();
  if (radius !== undefined) {
    await page.fill('#radius', String(radius));
    await page.press('#radius', 'Tab');
  } else {
    await labelOf(page, `input[name="reach"][value="${reach}"]`).click();
  }
  await labelOf(page, `input[name="fill"][value="${fill}"]`).click();
  await labelOf(page, `input[name="compress"][value="${compress}"]`).click();
  if ((await page.isChecked('input[name="strip"]')) !== strip) await labelOf(page, 'input[name="strip"]').click();
  if (premul) await labelOf(page, 'input[name="mode"][value="premul"]').click();
}

async function settled(page, count) {
  await page.waitForFunction((n) => {
    const rows = [...document.querySelectorAll('.file')];
    return rows.length === n && rows.every((row) => row.dataset.state === 'done' || row.dataset.state === 'failed');
  }, count, LONG);
}

async function openWithFiles() {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  await page.setInputFiles('#pick-folder', path.join(folder, FOLDER));
  await page.setInputFiles('#pick-files', SINGLE_FILES.map((name) => path.join(folder, name)));
  await settled(page, inputs.length);
  return { page, errors };
}

const OPTION_SETS = [
  { name: 'defaults', options: {}, args: [] },
  { name: 'premultiply', options: { premul: true }, args: ['-premul'] },
  { name: 'radius all, smooth, small', options: { reach: 'all', fill: 'smooth', compress: 'small' }, args: ['-radius', 'all', '-fill', 'smooth', '-compress', 'small'] },
  { name: 'radius 3, fast, strip', options: { radius: 3, compress: 'fast', strip: true }, args: ['-radius', '3', '-compress', 'fast', '-strip'] },
  { name: 'smooth fill, default reach, small, strip', options: { fill: 'smooth', compress: 'small', strip: true }, args: ['-fill', 'smooth', '-compress', 'small', '-strip'] },
];

test('every file and the zip are byte for byte the native tool\'s, for each set of options', LONG, async () => {
  const { page, errors } = await openWithFiles();
  const listed = await page.$$eval('.file', (rows) => rows.map((row) => row.dataset.path));
  assert.deepEqual(listed.sort(), [...inputs].sort());
  const outputsBySet = new Set();
  for (const { name, options, args } of OPTION_SETS) {
    await setOptions(page, options);
    assert.equal(await page.textContent('#command'), ['halofix', ...args, 'in.png', 'out.png'].join(' '), name);
    await settled(page, inputs.length);
    const expected = await nativeOutputs(args);
    const zip = await download(page, () => page.click('#download-all'));
    assert.equal(zip.name, 'halofix.zip');
    const unzipped = await unzip(zip.bytes);
    assert.deepEqual([...unzipped.keys()].sort(), [...expected.keys()].sort(), name);
    for (const [output, bytes] of expected) {
      assert.ok(unzipped.get(output).equals(bytes), `${name}: ${output} differs from the native tool's`);
    }
    await page.click('.file[data-path="art/icons/pair.tga"]');
    assert.equal(await page.textContent('#download-one'), 'Download icons/pair.png');
    const single = await download(page, () => page.click('#download-one'));
    assert.equal(single.name, 'pair.png');
    assert.ok(single.bytes.equals(expected.get('icons/pair.png')), `${name}: the single download differs`);
    outputsBySet.add([...unzipped.values()].map((bytes) => bytes.toString('base64')).join());
  }
  assert.equal(outputsBySet.size, OPTION_SETS.length, 'every set of options gives its own files');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a file the tool refuses shows the tool\'s own words, as batch mode prints them', LONG, async () => {
  const { page } = await openWithFiles();
  const batch = runNative(['-o', path.join(folder, 'batch-out'), 'trunc.png', 'notes.txt', 'art/tile.bmp']);
  const cases = [
    { path: 'trunc.png', state: 'failed', stream: batch.stderr, row: 'truncated' },
    { path: 'notes.txt', state: 'failed', stream: batch.stderr, row: 'not an image this tool reads' },
    { path: 'art/tile.bmp', state: 'done', stream: batch.stdout, row: null },
  ];
  for (const { path: input, state, stream, row } of cases) {
    const line = stream.split('\n').find((text) => text.includes(`${input}:`));
    assert.ok(line, `batch mode said nothing about ${input}`);
    const selector = `.file[data-path="${input}"]`;
    assert.equal(await page.getAttribute(selector, 'data-state'), state, input);
    if (row) assert.equal(await page.textContent(`${selector} .file-info`), row);
    await page.click(selector);
    assert.deepEqual(await page.$$eval('#messages li', (items) => items.map((item) => item.textContent)), [line]);
  }
  await page.close();
});

test('a reach out of range waits to be corrected: files added meanwhile keep the last valid options', LONG, async () => {
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  await setOptions(page, { radius: 3 });
  const command = await page.textContent('#command');
  for (const wrong of ['0', '70000', '2.5', '']) {
    await page.fill('#radius', wrong);
    await page.press('#radius', 'Tab');
    assert.equal(await page.getAttribute('#radius', 'aria-invalid'), 'true', wrong);
    assert.match(await page.textContent('#radius-note'), /1 to 65535.*-radius 3/, wrong);
    assert.equal(await page.textContent('#command'), command, wrong);
  }
  await page.setInputFiles('#pick-files', path.join(folder, 'art/tile.bmp'));
  await settled(page, 1);
  assert.equal(await page.getAttribute('.file', 'data-state'), 'done');
  const saved = await download(page, () => page.click('#download-one'));
  assert.ok(saved.bytes.equals((await nativeOutputs(['-radius', '3'])).get('tile.png')), 'not -radius 3\'s file');
  await page.fill('#radius', '5');
  await page.press('#radius', 'Tab');
  assert.equal(await page.textContent('#radius-note'), '');
  assert.match(await page.textContent('#command'), /-radius 5/);
  await page.close();
});

// Counts the drawn texels of a pane that are darker than both the sprite's colour and the
// background in some channel: the dark fringe. Read from the canvas the page drew.
function darkFringe(page, canvasId, background) {
  return page.evaluate(({ id, colour, ground }) => {
    const canvas = document.getElementById(id);
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let drawn = 0;
    let dark = 0;
    for (let i = 0; i < data.length; i += 4) {
      const pixel = [data[i], data[i + 1], data[i + 2]];
      if (pixel.every((value, k) => Math.abs(value - ground[k]) <= 2)) continue;
      drawn++;
      if (pixel.some((value, k) => value < Math.min(colour[k], ground[k]) - 16)) dark++;
    }
    return { drawn, dark };
  }, { id: canvasId, colour: SPRITE_COLOUR, ground: background });
}

const LIGHT = [0xe9, 0xe9, 0xe9];

const FRINGE_CASES = [
  { name: 'default at mip level 1', options: {}, level: 1 },
  { name: 'smooth fill at mip level 4', options: { fill: 'smooth' }, level: 4 },
  { name: 'premultiplied at mip level 2', options: { premul: true }, level: 2 },
];

test('the previews show the dark fringe on the original\'s mip levels and not on the result\'s', LONG, async () => {
  const { page } = await openWithFiles();
  await page.click('.file[data-path="art/sprite.png"]');
  await labelOf(page, 'input[name="background"][value="light"]').click();
  for (const { name, options, level } of FRINGE_CASES) {
    await setOptions(page, options);
    await settled(page, inputs.length);
    await labelOf(page, `input[name="level"][value="${level}"]`).click();
    await page.waitForSelector('#viewer[data-original-ready="true"][data-result-ready="true"]', LONG);
    const original = await darkFringe(page, 'original', LIGHT);
    const result = await darkFringe(page, 'result', LIGHT);
    assert.ok(original.drawn > 1000 && result.drawn > 1000, `${name}: nothing drawn (${original.drawn}, ${result.drawn})`);
    assert.ok(original.dark > 100, `${name}: the original shows no fringe (${original.dark} dark pixels)`);
    assert.equal(result.dark, 0, `${name}: the result shows a fringe`);
  }
  // The full size at a fixed zoom: the sprite's texels are drawn as squares of the zoom's size.
  await labelOf(page, 'input[name="level"][value="0"]').click();
  await page.focus('#result');
  await page.keyboard.press('1');
  assert.equal(await page.textContent('#zoom-value'), '100 %');
  await page.close();
});

test('an 8192² atlas: the page\'s thread never stalls over 100 ms, each step shows with its time, and the file is the tool\'s', LONG, async () => {
  const atlas = path.join(folder, 'atlas.png');
  await writeFile(atlas, atlasPng(8192));
  const page = await browser.context.newPage();
  await page.addInitScript(watchStalls);
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  // Every text the row shows while the atlas is fixed.
  await page.evaluate(() => {
    window.rowTexts = new Set();
    new MutationObserver(() => {
      const info = document.querySelector('.file .file-info');
      if (info) window.rowTexts.add(info.textContent);
    }).observe(document.getElementById('file-list'), { subtree: true, childList: true, characterData: true });
  });
  await page.setInputFiles('#pick-files', atlas);
  // From the moment the page lists the file: taking it in from the file input is the
  // browser's own work.
  await page.waitForSelector('.file');
  await page.evaluate(() => window.stallWatch.reset());
  await page.waitForSelector('.file[data-state="working"]', LONG);
  // While the worker is busy the page takes clicks and paints frames.
  await labelOf(page, 'input[name="background"][value="dark"]').click();
  assert.ok(await page.isChecked('input[name="background"][value="dark"]'));
  await settled(page, 1);
  await page.waitForSelector('#viewer[data-original-ready="true"][data-result-ready="true"]', LONG);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const { longest, stalls, ticks } = await page.evaluate(() => window.stallWatch);
  console.log(`the page's thread: longest stall ${Math.round(longest)} ms in ${ticks} ticks; over 50 ms: ${stalls.map(([at, gap]) => `${gap} ms at ${(at / 1000).toFixed(1)} s`).join(', ') || 'none'}`);
  assert.ok(longest <= 100, `the page's thread stalled for ${Math.round(longest)} ms`);
  const texts = await page.evaluate(() => [...window.rowTexts]);
  for (const step of ['Decoding', 'Spreading colour', 'Encoding PNG']) {
    assert.ok(texts.some((text) => new RegExp(`^${step}… \\d+(\\.\\d)? s \\(step \\d of 4\\)$`).test(text)), `${step}: ${texts.join(' | ')}`);
  }
  await page.click('.file');
  const saved = await download(page, () => page.click('#download-one'));
  const expected = path.join(folder, 'atlas-native.png');
  assert.equal(runNative(['-fill', 'smooth', 'atlas.png', expected]).status, 0);
  assert.ok(saved.bytes.equals(await readFile(expected)), 'the atlas differs from the native tool\'s');
  await page.close();
});

test('a cancelled file is left out of the zip, which says so, and can be retried', LONG, async () => {
  const atlas = path.join(folder, 'atlas-4096.png');
  await writeFile(atlas, atlasPng(4096));
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  await labelOf(page, 'input[name="compress"][value="small"]').click();
  await page.setInputFiles('#pick-files', [atlas, path.join(folder, 'leaf.png')]);
  await page.waitForSelector('.file[data-path="leaf.png"][data-state="done"]', LONG);
  await page.click('#cancel');
  await page.waitForSelector('.file[data-state="cancelled"]');
  assert.match(await page.textContent('#status'), /1 file fixed, 1 cancelled/);
  assert.equal(await page.textContent('#download-all'), 'Download 1 file finished (.zip)');
  assert.equal(await page.textContent('#zip-note'), 'The zip holds the 1 file fixed; 1 cancelled is left out.');
  const zip = await unzip((await download(page, () => page.click('#download-all'))).bytes);
  assert.deepEqual([...zip.keys()], ['leaf.png']);
  // The cancelled one again, from the file list's button and from its own.
  await page.click('#retry');
  await page.waitForSelector('.file[data-path="atlas-4096.png"][data-state="working"]');
  await page.click('#cancel');
  await page.click('.file[data-path="atlas-4096.png"]');
  await labelOf(page, 'input[name="compress"][value="fast"]').click();
  await settled(page, 2);
  await labelOf(page, 'input[name="compress"][value="small"]').click();
  await page.waitForSelector('.file[data-state="working"]');
  await page.click('#cancel');
  await page.waitForSelector('.file[data-state="cancelled"]');
  assert.equal(await page.isHidden('#run-again'), false);
  await page.click('#run-again');
  await settled(page, 2);
  assert.equal(await page.textContent('#download-all'), 'Download all (.zip)');
  assert.equal(await page.textContent('#zip-note'), '');
  await page.close();
});

test('before and after in one view by a button and by B, what changed, and the halo at each mip level', LONG, async () => {
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  await setOptions(page, { fill: 'mean' });
  await page.setInputFiles('#pick-files', path.join(folder, 'art/sprite.png'));
  await settled(page, 1);
  await page.waitForSelector('#viewer[data-original-ready="true"][data-result-ready="true"]', LONG);
  // The halo figures: the mean fill leaves most of it at mip levels 3 and 4, and says so.
  const figures = async () => page.$$eval('#halo tbody tr', (rows) => rows.map((row) => [...row.querySelectorAll('td')].map((cell) => Number(cell.textContent))));
  const [before, mean] = await figures();
  assert.equal(before.length, 4);
  assert.ok(before.every((figure) => figure > 5), before.join(' '));
  assert.ok(mean[0] < before[0] / 4, `mip 1: ${mean[0]} against ${before[0]}`);
  assert.match(await page.textContent('#hint'), /^The mean fill leaves \d+ % of the halo at mip levels 3 and 4/);
  await page.click('#hint button');
  assert.ok(await page.isChecked('input[name="fill"][value="smooth"]'));
  await settled(page, 1);
  await page.waitForSelector('#hint', { state: 'hidden' });
  const [, smooth] = await figures();
  assert.ok(smooth.every((figure, i) => figure < before[i] / 10), `smooth: ${smooth.join(' ')}`);

  // One view: the button and B switch it between the result and the original.
  await labelOf(page, 'input[name="level"][value="3"]').click();
  await labelOf(page, 'input[name="background"][value="light"]').click();
  await labelOf(page, 'input[name="layout"][value="one"]').click();
  await page.waitForSelector('#viewer[data-result-ready="true"]');
  assert.ok(await page.isHidden('#result'));
  const shown = async () => ({ caption: await page.textContent('#original-caption'), fringe: (await darkFringe(page, 'original', LIGHT)).dark });
  const result = await shown();
  assert.deepEqual(result, { caption: 'Result', fringe: 0 });
  await page.click('#flip');
  const original = await shown();
  assert.equal(original.caption, 'Original');
  assert.ok(original.fringe > 20, `the original at mip 3 shows ${original.fringe} dark texels`);
  await page.keyboard.press('b');
  assert.deepEqual(await shown(), result);
  // B from side by side goes to the one view.
  await labelOf(page, 'input[name="layout"][value="side"]').click();
  await page.locator('body').press('B');
  assert.ok(await page.isChecked('input[name="layout"][value="one"]'));

  // What changed: the colour channels alone. The original's transparent pixels are the
  // black they hold; the result's carry the sprite's colour.
  await labelOf(page, 'input[name="layout"][value="changed"]').click();
  await labelOf(page, 'input[name="level"][value="0"]').click();
  await page.waitForSelector('#viewer[data-original-ready="true"][data-result-ready="true"]');
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const black = (id) => page.evaluate((canvasId) => {
    const canvas = document.getElementById(canvasId);
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let count = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] + data[i + 1] + data[i + 2] < 30) count++;
    return count;
  }, id);
  assert.ok(await black('original') > 1000, 'the original\'s transparent black shows');
  assert.equal(await black('result'), 0, 'the result has colour everywhere');
  await page.close();
});

test('at 360, 390, 768 and 1400 pixels wide every part is there, reachable and inside the window', LONG, async () => {
  for (const [width, height] of [[360, 740], [390, 844], [768, 1024], [1400, 900]]) {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width, height });
    await page.goto(server.url);
    await page.waitForSelector('body[data-ready="true"]');
    await page.setInputFiles('#pick-folder', path.join(folder, FOLDER));
    await settled(page, inputs.length - SINGLE_FILES.length);
    await page.waitForSelector('#viewer[data-result-ready="true"]', LONG);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${width}: the page is wider than the window`);
    const parts = ['#add-files', 'input[name="compress"][value="small"] + span', '#command', '#file-list', '#download-all',
      'input[name="layout"][value="one"] + span', 'input[name="level"][value="4"] + span', '#zoom-fit', '#original', '#result',
      '#download-one', '#halo'];
    for (const selector of parts) {
      const part = page.locator(selector).first();
      await part.scrollIntoViewIfNeeded();
      const box = await part.boundingBox();
      assert.ok(box, `${width}: ${selector} is not shown`);
      assert.ok(box.x >= 0 && box.x + box.width <= width + 0.5, `${width}: ${selector} sticks out (${box.x}, ${box.width})`);
      const least = { '#file-list': 120, '#original': 150, '#result': 150 }[selector] ?? 10;
      assert.ok(box.height >= least, `${width}: ${selector} is ${box.height} px tall`);
    }
    // The rows can be reached and chosen there.
    await page.locator('.file').last().scrollIntoViewIfNeeded();
    await page.locator('.file').last().click();
    assert.equal(await page.getAttribute('.file:last-child', 'aria-selected'), 'true');
    await page.close();
  }
});

test('a file over the size limit says what the limit is', LONG, async () => {
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  const huge = path.join(folder, 'huge.png');
  await writeFile(huge, hugeHeaderPng(60000, 60000));
  await page.setInputFiles('#pick-files', huge);
  await settled(page, 1);
  assert.equal(await page.textContent('.file .file-info'),
    'invalid image size (60000,60000): this page, as the tool, takes images of up to 268,435,456 pixels (16384 × 16384) with no side over 16,777,216');
  await page.close();
});

test('offline after the first visit and installable: the service worker keeps the page', LONG, async () => {
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  await page.evaluate(() => navigator.serviceWorker.ready);
  const session = await browser.context.newCDPSession(page);
  const { installabilityErrors } = await session.send('Page.getInstallabilityErrors');
  assert.deepEqual(installabilityErrors, []);
  await browser.context.setOffline(true);
  try {
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    await page.setInputFiles('#pick-files', path.join(folder, 'leaf.png'));
    await settled(page, 1);
    assert.equal(await page.getAttribute('.file', 'data-state'), 'done');
    assert.match(await page.textContent('#version'), /^library \d+\.\d+\.\d+$/);
  } finally {
    await browser.context.setOffline(false);
    await page.close();
  }
});

test('usable from the keyboard, every control labelled, and dropped files taken', LONG, async () => {
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  const unnamed = await page.$$eval('input, button, canvas, progress, output, ul, table', (elements) => elements
    .filter((element) => {
      const labels = [...(element.labels ?? [])].map((label) => label.textContent.trim()).join('');
      const labelled = element.getAttribute('aria-labelledby');
      const named = labels || element.getAttribute('aria-label') || (labelled && document.getElementById(labelled)?.textContent)
        || (element.tagName === 'BUTTON' && element.textContent.trim()) || element.querySelector?.(':scope > caption')?.textContent;
      return !named;
    })
    .map((element) => element.outerHTML.slice(0, 80)));
  assert.deepEqual(unnamed, []);

  // Tab goes through the options to the file buttons, each focus drawn in the accent.
  const reached = [];
  for (let i = 0; i < 30 && !reached.includes('add-files'); i++) {
    await page.keyboard.press('Tab');
    reached.push(await page.evaluate(() => {
      const element = document.activeElement;
      const shown = element.type === 'radio' || element.type === 'checkbox' ? element.nextElementSibling : element;
      const style = getComputedStyle(shown);
      if (style.outlineStyle === 'none' || style.outlineWidth === '0px') return `unmarked ${element.outerHTML.slice(0, 60)}`;
      return element.id || `${element.name}=${element.value}`;
    }));
  }
  assert.ok(reached.includes('mode=dilate') && reached.includes('compress=default') && reached.includes('add-files'), reached.join(' '));
  assert.deepEqual(reached.filter((name) => name.startsWith('unmarked')), []);
  // Arrow keys choose the next option in a group, and the change runs the tool with it.
  await page.focus('input[name="compress"][value="default"]');
  await page.keyboard.press('ArrowRight');
  assert.ok(await page.isChecked('input[name="compress"][value="fast"]'));
  assert.match(await page.textContent('#command'), /-compress fast/);

  // A drop of files (from a source that gives no folder entries).
  const leaf = (await readFile(path.join(repo, 'samples/leaf.png'))).toString('base64');
  const dropped = await page.evaluateHandle((bytes) => {
    const transfer = new DataTransfer();
    for (const name of ['one.png', 'two.png']) {
      transfer.items.add(new File([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))], name, { type: 'image/png' }));
    }
    return transfer;
  }, leaf);
  await page.dispatchEvent('body', 'drop', { dataTransfer: dropped });
  await settled(page, 2);
  assert.deepEqual(await page.$$eval('.file', (rows) => rows.map((row) => row.dataset.state)), ['done', 'done']);

  // The list is one tab stop, however many files: up and down walk it.
  await page.focus('#add-folder');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'file-list');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'download-all');
  await page.focus('#file-list');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.getAttribute('.file:nth-child(2)', 'aria-selected'), 'true');
  assert.equal(await page.getAttribute('#file-list', 'aria-activedescendant'), await page.getAttribute('.file:nth-child(2)', 'id'));
  await page.waitForSelector('#viewer[data-result-ready="true"]');
  await page.focus('#original');
  const before = await page.textContent('#zoom-value');
  await page.keyboard.press('+');
  assert.notEqual(await page.textContent('#zoom-value'), before);
  await page.close();
});

test('no request left the page\'s origin, and the server sends the page\'s security policy', async () => {
  const origin = new URL(server.url).origin;
  const elsewhere = requests.filter((url) => !(url.startsWith(`${origin}/`) || url.startsWith(`blob:${origin}/`) || url.startsWith('data:')));
  assert.deepEqual(elsewhere, []);
  // The workers' own imports are among the requests seen, so the record covers them.
  assert.ok(requests.some((url) => url.endsWith('/lib/dist/halofix_wasm.mjs')), 'the workers\' requests were not recorded');
  for (const file of ['', 'worker.js', 'lib/dist/halofix_wasm.mjs']) {
    const response = await fetch(new URL(file, server.url));
    assert.equal(response.status, 200, file);
    assert.equal(response.headers.get('content-security-policy'), CONTENT_SECURITY_POLICY, file);
  }
  const html = await readFile(path.join(site, 'index.html'), 'utf8');
  assert.match(html, /<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'self' 'wasm-unsafe-eval';/);
  // A path that climbs out of the site is not served.
  const climbed = await new Promise((resolve, reject) => {
    get(`${server.url}%2e%2e/%2e%2e/%2e%2e/etc/passwd`, (response) => resolve(response.statusCode)).on('error', reject);
  });
  assert.equal(climbed, 404);
});
