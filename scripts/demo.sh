#!/usr/bin/env bash
# Sets up, builds halofix and runs it on the sample sprite, both ways.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake -S . -B build/release >/dev/null
cmake --build build/release --target halofix -j "$(nproc)" >/dev/null
build/release/halofix samples/leaf.png build/leaf-dilated.png
build/release/halofix -premul samples/leaf.png build/leaf-premultiplied.png
