#!/usr/bin/env bash
# The web page's tests: Debian's Chromium, headless, drives the built page with
# playwright-core (web/test/), comparing every file the page gives with the native tool's;
# then the README's picture is taken once, into build/web, to show that it can be made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh --wasm   # Chromium, Node.js and npm where missing

# The native tool is the reference.
if [ ! -f build/release/CMakeCache.txt ]; then
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DHALOFIX_TESTS=ON >/dev/null
fi
cmake --build build/release --target halofix -j 2

scripts/web.sh --build
echo "== tests of the web page (web/)"
(cd web && npm test)
scripts/web.sh --screenshot build/web/web-page.png
