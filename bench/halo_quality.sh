#!/usr/bin/env bash
# Halos as users see them (bench/halo_quality.cpp, metric in bench/halo_metric.h): the
# input, the default, -radius 4, -radius all, -fill smooth and -radius 4 -fill smooth, each
# run in batch mode on one core, with total output size and time, on real game art (the
# packages bench/fetch_art.sh fetches, or the folders given) and on generated sprites
# (bench/make_tree.cpp: 400 sprites of 16² to 512² and two 1024² atlases).
#
#   bench/halo_quality.sh [REPETITIONS] [FOLDER...]     (default: 1, the fetched art)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
reps=${1:-1}
shift || true

scripts/setup.sh libbenchmark-dev >/dev/null
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALOFIX_BENCH=ON -DHALOFIX_TESTS=OFF >/dev/null
cmake --build "$build" --target halofix halofix_halo_quality halofix_make_tree -j "$(nproc)" >/dev/null
quality=("$build/bench/halofix_halo_quality" --halofix "$build/halofix" --repeat "$reps")

if [ $# -gt 0 ]; then
    folders=("$@")
else
    art=$(bench/fetch_art.sh)
    folders=()
    for package in supertux-data pingus-data neverball-data frozen-bubble-data teeworlds-data; do
        folders+=("$art/$package")
    done
fi
echo "== real art"
"${quality[@]}" "${folders[@]}"

sprites=build/bench-sprites-400
if [ ! -d "$sprites" ]; then
    "$build/bench/halofix_make_tree" "$sprites.partial" 400 2 1024 >/dev/null
    mv "$sprites.partial" "$sprites"
fi
echo
echo "== generated sprites"
"${quality[@]}" "$sprites"
