#!/usr/bin/env bash
# The WebAssembly build against the native library, one thread each, on the same files in
# memory (decode, dilate, encode: the tool's whole run for a file, without the disk):
# a few hundred real sprites (Debian's supertux-data, bench/fetch_art.sh) and a generated
# 4096² atlas, at each compression level. Native and WebAssembly runs alternate; each run
# makes a warm-up pass and PASSES timed passes. Prints medians and their ratio.
#
#   bench/wasm_vs_native.sh [RUNS] [PASSES] [SPRITES]     (default 3 3 300)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-3}
passes=${2:-3}
sprite_count=${3:-300}

scripts/setup.sh libbenchmark-dev >/dev/null
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALOFIX_BENCH=ON -DHALOFIX_TESTS=ON >/dev/null
cmake --build "$build" --target halofix_fix_in_memory halofix_make_image -j "$(nproc)" >/dev/null
[ -f js/dist/halofix_wasm.mjs ] || scripts/build_wasm.sh >/dev/null
art=$(bench/fetch_art.sh)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Real sprites: the first PNGs under 256 KiB of the package, in name order.
find "$art/supertux-data" -name '*.png' -size -256k | LC_ALL=C sort | sed -n "1,${sprite_count}p" > "$work/sprites.txt"
"$build/bench/halofix_make_image" atlas 4096 4096 "$work/atlas-4096.png"
echo "$work/atlas-4096.png" > "$work/atlas.txt"

median() {
    sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'
}

printf '%-22s %-8s %12s %12s %8s\n' "files" "level" "native ms" "wasm ms" "ratio"
for set in sprites atlas; do
    mapfile -t files < "$work/$set.txt"
    for level in fast default small; do
        : > "$work/native.txt"
        : > "$work/wasm.txt"
        for ((run = 0; run < runs; ++run)) do
            "$build/bench/halofix_fix_in_memory" "$level" $((passes + 1)) "${files[@]}" 2>"$work/native.err" |
                tail -n +2 >> "$work/native.txt"
            node bench/fix_in_memory.mjs "$level" $((passes + 1)) "${files[@]}" 2>"$work/wasm.err" |
                tail -n +2 >> "$work/wasm.txt"
        done
        # Both made the same number of bytes, or the comparison is void.
        native_bytes=$(awk '{print $4}' "$work/native.err")
        wasm_bytes=$(awk '{print $4}' "$work/wasm.err")
        [ "$native_bytes" = "$wasm_bytes" ] || { echo "outputs differ: native $native_bytes, wasm $wasm_bytes bytes" >&2; exit 1; }
        native=$(median < "$work/native.txt")
        wasm=$(median < "$work/wasm.txt")
        label="$set (${#files[@]})"
        [ "$set" = atlas ] && label="atlas 4096²"
        printf '%-22s %-8s %12.1f %12.1f %8.2f\n' "$label" "$level" "$native" "$wasm" "$(awk -v a="$wasm" -v b="$native" 'BEGIN {print a / b}')"
    done
done
