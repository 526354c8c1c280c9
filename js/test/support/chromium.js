// Debian's Chromium, headless, driven by playwright-core (a development dependency), with a
// fresh profile and nothing of its own reaching the network; and a plain static server for
// the folder a bundler wrote.
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';

import { temporaryFolder } from './native.js';

export const chromiumPath = '/usr/bin/chromium';

const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// False when Chromium and playwright-core are there, else why not (for `test(..., { skip })`).
export async function withoutChromium() {
  if (!existsSync(chromiumPath)) return `no browser at ${chromiumPath} (scripts/setup.sh --wasm installs it)`;
  try {
    await import('playwright-core');
    return false;
  } catch {
    return 'playwright-core is not installed: run npm install in js/';
  }
}

// Resolves to a persistent browser context; close() ends the browser.
export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  return chromium.launchPersistentContext(temporaryFolder('halofix-chromium-'), {
    executablePath: chromiumPath, headless: true, args: ARGS,
  });
}

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.wasm': 'application/wasm',
  '.png': 'image/png', '.css': 'text/css',
};

// Serves `folder` on 127.0.0.1; resolves to the server, whose `url` is its address.
export function serveFolder(folder) {
  const server = createServer((request, response) => {
    const wanted = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    let file = path.join(folder, path.normalize(wanted));
    if (existsSync(file) && statSync(file).isDirectory()) file = path.join(file, 'index.html');
    if (!file.startsWith(folder) || !existsSync(file)) {
      response.statusCode = 404;
      response.end();
      return;
    }
    response.setHeader('content-type', TYPES[path.extname(file)] ?? 'application/octet-stream');
    createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    server.url = `http://127.0.0.1:${server.address().port}/`;
    resolve(server);
  }));
}
