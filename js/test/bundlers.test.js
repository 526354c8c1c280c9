// The packed package (npm pack) in fresh projects built by bundlers: an app built by Vite
// and by esbuild (IIFE and ESM) with no halofix-specific configuration, and an app whose
// textures halofix/vite fixes, in a build and in the dev server. Each runs in Chromium;
// what it gives must be the native tool's bytes. Vite, esbuild and playwright-core come
// from the package's development dependencies; the tarball installs offline.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { cpSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium, serveFolder, withoutChromium } from './support/chromium.js';
import { nativeTool, packageRoot, repoRoot, temporaryFolder, testImages, withoutNativeTool } from './support/native.js';

const viteCli = path.join(packageRoot, 'node_modules/vite/bin/vite.js');
const esbuildCli = path.join(packageRoot, 'node_modules/esbuild/bin/esbuild');
const LONG = { timeout: 300_000 };

const skip = withoutNativeTool || await withoutChromium()
  || (readdirSync(path.join(packageRoot, 'node_modules')).includes('vite') ? false : 'vite is not installed: run npm install in js/');

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const image = (name) => testImages().find((file) => file.name === name).bytes;

let tarball;
let browser;

before(async () => {
  if (skip) return;
  const work = temporaryFolder('halofix-bundlers-');
  execFileSync('npm', ['pack', '--pack-destination', work, '--loglevel=error'], { cwd: packageRoot, stdio: 'ignore' });
  tarball = path.join(work, readdirSync(work).find((name) => name.endsWith('.tgz')));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
});

// A fresh project with the app's files and the packed package installed, offline.
function project(app) {
  const folder = temporaryFolder(`halofix-app-${app}-`);
  cpSync(path.join(packageRoot, 'test/apps', app), folder, { recursive: true });
  writeFileSync(path.join(folder, 'package.json'), JSON.stringify({ name: `app-${app}`, private: true, type: 'module' }));
  execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error', tarball], { cwd: folder, stdio: 'ignore' });
  return folder;
}

// Runs a bundler's command line: Vite's is a script, esbuild's may be its binary itself.
function run(command, args, cwd) {
  const script = readFileSync(command).subarray(0, 2).toString() === '#!';
  const made = spawnSync(script ? process.execPath : command, script ? [command, ...args] : args, { cwd, encoding: 'utf8' });
  assert.equal(made.status, 0, `${path.basename(command)} ${args.join(' ')}:\n${made.stdout}\n${made.stderr}`);
  return made;
}

// The native tool's file for `bytes` with `args`.
function native(bytes, args) {
  const folder = temporaryFolder('halofix-native-');
  writeFileSync(path.join(folder, 'in.png'), bytes);
  const made = spawnSync(nativeTool, [...args, 'in.png', 'out.png'], { cwd: folder, encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  return readFileSync(path.join(folder, 'out.png'));
}

// Opens the served folder and waits for `window[name]`; resolves to it and the URLs asked for.
async function open(server, name) {
  const page = await browser.newPage();
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  try {
    await page.goto(server.url);
    await page.waitForFunction((key) => window[key] !== undefined, name, { timeout: 120_000 });
    assert.deepEqual(errors, []);
    return { value: await page.evaluate((key) => window[key], name), requests, page };
  } catch (error) {
    await page.close();
    throw error;
  }
}

const BUILDS = [
  {
    name: 'vite build',
    build(folder) {
      mkdirSync(path.join(folder, 'public'));
      writeFileSync(path.join(folder, 'public/input.png'), image('meta_rgba.png'));
      run(viteCli, ['build', '--logLevel', 'warn'], folder);
      return path.join(folder, 'dist');
    },
  },
  ...['iife', 'esm'].map((format) => ({
    name: `esbuild, ${format}`,
    build(folder) {
      const out = path.join(folder, 'out');
      // esbuild's defaults but the format: IIFE is what --bundle gives for the browser.
      run(esbuildCli, ['main.js', '--bundle', `--outdir=${out}`, ...(format === 'esm' ? ['--format=esm'] : []), '--log-level=warning'], folder);
      writeFileSync(path.join(out, 'index.html'),
        `<!doctype html><meta charset="utf-8"><script${format === 'esm' ? ' type="module"' : ''} src="main.js"></script>`);
      writeFileSync(path.join(out, 'input.png'), image('meta_rgba.png'));
      return out;
    },
  })),
];

test('apps built by Vite and esbuild with no halofix configuration give the native bytes, on the page and in workers', { skip, ...LONG }, async () => {
  const expected = sha256(native(image('meta_rgba.png'), ['-radius', 'all', '-fill', 'smooth', '-compress', 'small']));
  const binary = readFileSync(path.join(packageRoot, 'dist/halofix_wasm.wasm'));
  for (const { name, build } of BUILDS) {
    const out = build(project('plain'));
    const server = await serveFolder(out);
    try {
      const { value: report, requests, page } = await open(server, 'report');
      await page.close();
      assert.equal(report.failed, undefined, `${name}: ${report.failed}`);
      assert.deepEqual(report, { onPage: expected, inPool: [expected, expected], steps: ['started', 'decode', 'dilate', 'encode'] }, name);
      const wasmAsked = requests.filter((url) => url.endsWith('.wasm'));
      if (name === 'vite build') {
        // One binary, emitted as an asset and fetched once for the page and both workers;
        // the copy for bundlers that emit no assets is never loaded.
        const emitted = readdirSync(path.join(out, 'assets'));
        const binaries = emitted.filter((file) => file.endsWith('.wasm'));
        assert.equal(binaries.length, 1, emitted.join(' '));
        assert.ok(readFileSync(path.join(out, 'assets', binaries[0])).equals(binary));
        assert.equal(wasmAsked.length, 1, requests.join('\n'));
        assert.deepEqual(requests.filter((url) => url.includes('halofix_inline')), []);
      } else {
        // esbuild emits no binary, so the copy inside the bundle is taken: an IIFE bundle
        // has no address to look for it, an ESM one asks once beside itself and finds nothing.
        assert.ok(wasmAsked.length <= 1, `${name}: ${wasmAsked.join(' ')}`);
        assert.deepEqual(readdirSync(out).filter((file) => file.endsWith('.wasm')), []);
      }
    } finally {
      server.close();
    }
  }
});

// The textures of the halofix/vite app (test/apps/textures/vite.config.js) and the native
// options their folders give them; the raw folder is left out by the config.
const TEXTURES = [
  { file: 'textures/a.png', from: 'meta_rgba.png', args: ['-radius', 'all'] },
  { file: 'textures/ui/b.png', from: 'png_palette8_trns.png', args: ['-fill', 'smooth', '-compress', 'small'] },
  { file: 'textures/ui/premul/c.png', from: 'png_rgba16.png', args: ['-premul'] },
  { file: 'textures/raw/d.png', from: 'png_rgba8.png', args: null },
  { file: 'leaf.png', from: null, args: ['-radius', 'all'] },
];

function texturesProject() {
  const folder = project('textures');
  const expected = new Map();
  for (const { file, from, args } of TEXTURES) {
    const bytes = from ? image(from) : readFileSync(path.join(repoRoot, 'samples/leaf.png'));
    mkdirSync(path.dirname(path.join(folder, file)), { recursive: true });
    writeFileSync(path.join(folder, file), bytes);
    expected.set(`./${file}`, sha256(args ? native(bytes, args) : bytes));
  }
  return { folder, expected };
}

// What each URL the app was given serves, by source path, as SHA-256 digests.
async function servedTextures(server) {
  const { value: urls, page } = await open(server, 'textures');
  try {
    return await page.evaluate(async (byName) => {
      const digests = {};
      for (const [name, url] of Object.entries(byName)) {
        const bytes = await (await fetch(url)).arrayBuffer();
        digests[name] = [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]
          .map((byte) => byte.toString(16).padStart(2, '0')).join('');
      }
      return digests;
    }, urls);
  } finally {
    await page.close();
  }
}

test('halofix/vite: the textures an app imports are the native tool\'s files, built, cached and served in dev', { skip, ...LONG }, async () => {
  const { folder, expected } = texturesProject();
  const first = run(viteCli, ['build'], folder);
  assert.match(first.stdout, /halofix: 4 textures fixed, 0 taken from the cache/);
  // The emitted files themselves, and what the built app fetches.
  const emitted = readdirSync(path.join(folder, 'dist/assets')).filter((file) => file.endsWith('.png'));
  for (const { file } of TEXTURES) {
    const stem = path.basename(file, '.png');
    const found = emitted.filter((name) => name.startsWith(`${stem}-`));
    if (found.length === 1) {
      assert.equal(sha256(readFileSync(path.join(folder, 'dist/assets', found[0]))), expected.get(`./${file}`), file);
    }
  }
  const server = await serveFolder(path.join(folder, 'dist'));
  try {
    assert.deepEqual(await servedTextures(server), Object.fromEntries(expected));
  } finally {
    server.close();
  }
  const second = run(viteCli, ['build'], folder);
  assert.match(second.stdout, /halofix: 0 textures fixed, 4 taken from the cache/);

  // The dev server serves the same files.
  const { createServer } = await import(path.join(packageRoot, 'node_modules/vite/dist/node/index.js'));
  const dev = await createServer({ root: folder, logLevel: 'silent', server: { port: 0, host: '127.0.0.1' } });
  await dev.listen();
  try {
    assert.deepEqual(await servedTextures({ url: dev.resolvedUrls.local[0] }), Object.fromEntries(expected));
  } finally {
    await dev.close();
  }
});
