// Makes dist/halofix_inline.js, what a page takes when its bundler emits neither the
// WebAssembly binary nor the pool's worker module (esbuild handles no
// `new URL(..., import.meta.url)`): the binary, deflated, in base64, and the pool's worker
// bundled into one script, which the pool then starts from its text. Bundlers that do
// emit them put this module in a chunk of its own that is never loaded.
//
//   node js/tools/make_inline.mjs      (scripts/build_wasm.sh runs it)
import { readFileSync, writeFileSync } from 'node:fs';
import { deflateRawSync } from 'node:zlib';
import { build } from 'esbuild';

const dist = new URL('../dist/', import.meta.url);
const binary = readFileSync(new URL('halofix_wasm.wasm', dist));
const worker = await build({
  entryPoints: [new URL('../src/pool_worker.js', import.meta.url).pathname],
  bundle: true,
  write: false,
  format: 'iife',
  platform: 'browser',
  target: 'es2022',
  minify: true,
  legalComments: 'none',
  // What the worker never reaches: the library's own loading (it is given the compiled
  // library) and this module itself.
  external: ['*/halofix_inline.js'],
  logOverride: { 'empty-import-meta': 'silent' },
});
const script = worker.outputFiles[0].text;
writeFileSync(new URL('halofix_inline.js', dist), [
  '// Made by js/tools/make_inline.mjs from halofix_wasm.wasm and src/pool_worker.js.',
  `export const wasmDeflateRaw = ${JSON.stringify(deflateRawSync(binary, { level: 9 }).toString('base64'))};`,
  `export const workerScript = ${JSON.stringify(script)};`,
  '',
].join('\n'));
console.log(`make_inline: dist/halofix_inline.js (binary ${binary.length} bytes, worker script ${script.length} bytes)`);
