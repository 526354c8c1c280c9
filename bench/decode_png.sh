#!/usr/bin/env bash
# Decoding alone, the fast PNG path against stb_image, side by side in one run: every PNG
# file of the benchmark art (bench/fetch_art.sh) and a generated 4096² sprite atlas,
# each file decoded both ways in turn, ROUNDS times (default 3), the least time of each
# kept; CPU seconds and ratios for each package, each kind of PNG and the atlas, and the
# peak memory of one decode of the atlas each way. A release build.
#
#   bench/decode_png.sh [ROUNDS] [ATLAS_SIDE...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rounds=${1:-3}
shift || true
sides=("$@")
[ ${#sides[@]} -gt 0 ] || sides=(4096)
scripts/setup.sh libbenchmark-dev >/dev/null
art=$(bench/fetch_art.sh)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DHALOFIX_BENCH=ON >/dev/null
cmake --build build/release --target halofix_decode_bench -j "$(nproc)" >/dev/null
atlases=()
for side in "${sides[@]}"; do
    atlases+=(--atlas "$side")
done
build/release/bench/halofix_decode_bench --rounds "$rounds" "${atlases[@]}" "$art/supertux-data" \
    "$art/pingus-data" "$art/neverball-data" "$art/frozen-bubble-data" "$art/teeworlds-data"
