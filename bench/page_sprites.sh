#!/usr/bin/env bash
# The web page end to end on real sprites in Debian's Chromium: the first SPRITES PNGs
# under 256 KiB of supertux-data with names of their own (bench/fetch_art.sh) picked
# through the page, timed until every one is shown fixed, as a ratio to the native tool's
# batch run on the same files with the page's options, run before and after it; then
# the zip of all of them downloaded.
#
#   bench/page_sprites.sh [SPRITES]     (default 146)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
count=${1:-146}
scripts/web.sh --build >/dev/null
[ -x build/release/halofix ] || { cmake -S . -B build/release >/dev/null && cmake --build build/release --target halofix -j "$(nproc)" >/dev/null; }
art=$(bench/fetch_art.sh)
# Each name once: a file input holds files by name alone.
mapfile -t sprites < <(find "$art/supertux-data" -name '*.png' -size -256k | LC_ALL=C sort |
    awk -F/ '!seen[$NF]++' | sed -n "1,${count}p")
node web/tools/bench_page.js build/web/site build/release/halofix "${sprites[@]}"
