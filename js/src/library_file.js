// The library's WebAssembly binary, compiled once per thread that loads it and handed to
// workers as it is. In a browser it is fetched from beside the package's modules, or from
// where a bundler emitted it (the `new URL(..., import.meta.url)` below is the form that
// Vite, webpack and Parcel recognise); in Node it is read from the package's files. Where
// neither can be had (esbuild emits no assets, and gives an empty import.meta in IIFE
// bundles) a compressed copy inside a module of its own is taken instead.
import { inNode, nodeModule, nodeModuleNow } from './platform.js';

let compiled = null; // the WebAssembly.Module, once made
let compiling = null; // its promise, while it is made

// Where the binary is, or null where import.meta has no URL.
function binaryUrl() {
  try {
    return new URL('../dist/halofix_wasm.wasm', import.meta.url);
  } catch {
    return null;
  }
}

// The compressed copy, for when the binary itself cannot be had.
async function inlineBinary() {
  const { wasmDeflateRaw } = await import('../dist/halofix_inline.js');
  const packed = Uint8Array.from(atob(wasmDeflateRaw), (c) => c.charCodeAt(0));
  if (inNode) return (await nodeModule('zlib')).inflateRawSync(packed);
  const stream = new Blob([packed]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

async function fetchBinary(url) {
  const response = await fetch(url, { credentials: 'same-origin' });
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  // Streaming compilation needs the server to say application/wasm.
  if (response.headers.get('content-type')?.split(';')[0].trim() === 'application/wasm') {
    return WebAssembly.compileStreaming(response);
  }
  return WebAssembly.compile(await response.arrayBuffer());
}

// The compiled library now, or null where it must be awaited (compiledLibrary): in Node
// (20.16 and later) the binary is read and compiled on the spot, the first time.
export function compiledLibraryNow() {
  if (compiled === null) {
    const fs = nodeModuleNow('fs');
    const url = binaryUrl();
    if (fs !== null && url !== null && url.protocol === 'file:') {
      compiled = new WebAssembly.Module(fs.readFileSync(url));
    }
  }
  return compiled;
}

// Resolves to the compiled library: a WebAssembly.Module, made once per thread.
export function compiledLibrary() {
  if (compiled !== null) return Promise.resolve(compiled);
  compiling ??= (async () => {
    const url = binaryUrl();
    let module = null;
    let failure = null;
    try {
      if (inNode && url?.protocol === 'file:') {
        module = await WebAssembly.compile((await nodeModule('fs')).readFileSync(url));
      } else if (url !== null) {
        module = await fetchBinary(url);
      }
    } catch (error) {
      failure = error;
    }
    if (module === null) {
      try {
        module = await WebAssembly.compile(await inlineBinary());
      } catch (error) {
        throw new Error(`the halofix library could not be loaded: ${(failure ?? error).message}`, { cause: failure ?? error });
      }
    }
    compiled = module;
    return module;
  })();
  compiling.catch(() => { compiling = null; });
  return compiling;
}
