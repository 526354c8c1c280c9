#!/usr/bin/env bash
# Builds the library as WebAssembly (wasm/) with Debian's emscripten, into js/dist/: the
# binary (halofix_wasm.wasm) and its runtime (halofix_wasm.mjs), where the npm package
# and the web page take them from. Installs what is missing first (scripts/setup.sh --wasm).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh --wasm
# Debian's emscripten runs its JavaScript tools on Node.js with Debian's acorn.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"
# emscripten keeps its system libraries in a cache folder of its own, which is not
# writable for a user other than root: a private copy of it then.
if [ ! -w /usr/share/emscripten/cache ]; then
    export EM_CACHE="$root/build/emscripten-cache"
fi
emcmake cmake -S wasm -B build/wasm -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/wasm -j "$(nproc)"
mkdir -p js/dist
cp build/wasm/halofix_wasm.mjs build/wasm/halofix_wasm.wasm js/dist/
# The copy for bundlers that emit no assets (js/tools/make_inline.mjs), made with esbuild
# from the package's development dependencies.
if [ ! -f js/node_modules/.package-lock.json ] || [ js/package-lock.json -nt js/node_modules/.package-lock.json ]; then
    (cd js && npm ci --no-audit --no-fund --loglevel=error)
fi
node js/tools/make_inline.mjs
echo "build_wasm: js/dist/halofix_wasm.wasm ($(stat -c %s js/dist/halofix_wasm.wasm) bytes)," \
     "js/dist/halofix_wasm.mjs ($(stat -c %s js/dist/halofix_wasm.mjs) bytes)"
