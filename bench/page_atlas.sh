#!/usr/bin/env bash
# The web page on one large generated atlas in Debian's Chromium against the native tool,
# side by side in each round (web/tools/bench_atlas.js): time until the result and both
# pictures are shown, peak memory of every Chromium process together against the native
# tool's peak resident size, and the longest stall of the page's own thread.
#
#   bench/page_atlas.sh [SIDE] [ROUNDS]     (default 8192 1; 16384 for the memory figure)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
side=${1:-8192}
rounds=${2:-1}
scripts/web.sh --build >/dev/null
scripts/setup.sh libbenchmark-dev >/dev/null
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALOFIX_BENCH=ON -DHALOFIX_TESTS=ON >/dev/null
cmake --build "$build" --target halofix halofix_make_image -j "$(nproc)" >/dev/null
atlas=build/bench-atlas/atlas-$side.png
if [ ! -f "$atlas" ]; then
    mkdir -p build/bench-atlas
    "$build/bench/halofix_make_image" atlas "$side" "$side" "$atlas"
fi
node web/tools/bench_atlas.js build/web/site "$build/halofix" "$atlas" "$rounds"
