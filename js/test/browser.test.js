// The package in a browser: headless Chromium loads a page (browser/pool_page.js) that
// uses the functions on its own thread and in a pool of module Web Workers; the bytes it
// gets are those that Node gets (which the other tests hold to the native tool's).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { STATUS, fix, version } from '../src/index.js';
import { packageRoot, temporaryFolder, testImages } from './support/native.js';

const chromium = '/usr/bin/chromium';
const options = { fill: 'smooth', compress: 'small' };
const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.wasm': 'application/wasm' };

// Serves the package's files, the test images and their list, and takes the page's report.
function serve(names, refused, onReport) {
  const images = new Map(testImages().map((file) => [file.name, file.bytes]));
  const server = createServer((request, response) => {
    const url = new URL(request.url, 'http://localhost');
    if (request.method === 'POST' && url.pathname === '/report') {
      let body = '';
      request.on('data', (part) => { body += part; });
      request.on('end', () => {
        response.end();
        onReport(JSON.parse(body));
      });
      return;
    }
    if (url.pathname === '/images/') {
      response.setHeader('content-type', 'application/json');
      response.end(JSON.stringify({ names, refused, options }));
      return;
    }
    if (url.pathname.startsWith('/images/') && images.has(url.pathname.slice(8))) {
      response.end(images.get(url.pathname.slice(8)));
      return;
    }
    const file = path.join(packageRoot, path.normalize(url.pathname));
    if (!file.startsWith(packageRoot) || !existsSync(file) || !types[path.extname(file)]) {
      response.statusCode = 404;
      response.end();
      return;
    }
    response.setHeader('content-type', types[path.extname(file)]);
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('in Chromium, on the page and in module workers, the same bytes as in Node', {
  skip: existsSync(chromium) ? false : `no browser at ${chromium} (scripts/setup.sh --wasm installs it)`,
}, async () => {
  const files = testImages().filter((file) => !file.refused && !file.name.startsWith('large'));
  const names = files.filter((_, i) => i % 4 === 0).map((file) => file.name);
  let reported;
  const report = new Promise((resolve) => { reported = resolve; });
  const server = await serve(names, 'bad_png_cut_in_data.png', reported);
  const browser = spawn(chromium, [
    '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions',
    `--user-data-dir=${temporaryFolder('halofix-chromium-')}`,
    `http://127.0.0.1:${server.address().port}/test/browser/pool_page.html`,
  ], { stdio: 'ignore' });
  let timer;
  const failure = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('the page sent no report within 120 s')), 120000);
    browser.on('exit', (code, signal) => reject(new Error(`chromium ended (${code ?? signal}) before the page reported`)));
  });
  try {
    const result = await Promise.race([report, failure]);
    assert.equal(result.failed, undefined, result.failed);
    const expected = names.map((name) => createHash('sha256').update(fix(readFileSync(files.find((f) => f.name === name).path), options)).digest('hex'));
    assert.equal(result.version, version());
    assert.equal(result.beforeReady, 'the halofix library is not loaded on this thread yet: await ready() before calling it');
    assert.equal(result.poolBeforeReady, expected[0]);
    assert.deepEqual(result.onPage, expected);
    assert.deepEqual(result.inPool, expected);
    assert.equal(result.defaultSize, true, 'the default size is navigator.hardwareConcurrency');
    assert.equal(result.imageDataReturned, true);
    assert.equal(result.imageDataSame, true, 'an ImageData dilated in a worker is the one dilated on the page');
    assert.deepEqual(result.refusal, { isHalofixError: true, message: 'truncated', status: STATUS.TRUNCATED });
    assert.equal(result.wrongArgument, "RangeError: radius must be an integer from 1 to 65535 or 'all', got 0");
    assert.equal(result.afterClose, 'the halofix pool is closed');
  } finally {
    clearTimeout(timer);
    browser.kill();
    server.close();
  }
});
