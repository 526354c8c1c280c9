#!/usr/bin/env bash
# The three -compress levels side by side in one run, and against the common image tools
# writing a PNG from the same input at their defaults (ImageMagick's `convert in out.png`,
# libvips's `vips copy in out.png`), on a generated 4096² sprite atlas, a generated
# 4000 × 3000 photo-like image and real game art (the PNG files of Debian's supertux-data,
# pingus-data, frozen-bubble-data and teeworlds-data, fetched by bench/fetch_art.sh):
#
# 1. the encode phase alone (bench/encode_levels.cpp): CPU time and bytes per level; also
#    on neverball-data's JPEG screenshots (real photographs, as a check of fast's choice);
# 2. whole runs of each command: CPU time (user + system), wall time, output bytes and
#    peak memory from the kernel. The commands take turns on every image; the atlas and
#    the photo are run REPETITIONS times (medians), the art once per file (totals, and
#    the largest peak).
#
#   bench/compress_levels.sh [REPETITIONS] [ART_STEP] [--encode-only]
#
# ART_STEP N runs the whole-run part on every Nth art file only (default 1: all of them);
# --encode-only stops after the encode phase.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
reps=${1:-3}
art_step=${2:-1}
encode_only=${3:-}

scripts/setup.sh libbenchmark-dev imagemagick libvips-tools >/dev/null
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALOFIX_BENCH=ON -DHALOFIX_TESTS=ON >/dev/null
cmake --build "$build" --target halofix halofix_make_image halofix_encode_levels halofix_peak_memory \
    -j "$(nproc)" >/dev/null
tool=$build/halofix
measure=$build/tests/halofix_peak_memory
art=$(bench/fetch_art.sh)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/halofix_make_image" atlas 4096 4096 "$work/atlas.png"
"$build/bench/halofix_make_image" photo 4000 3000 "$work/photo.png"
png_packages=(supertux-data pingus-data frozen-bubble-data teeworlds-data)
for corpus in "${png_packages[@]}"; do
    find "$art/$corpus" -iname '*.png' -type f | LC_ALL=C sort > "$work/$corpus.list"
done
find "$art/neverball-data" -iname '*.jpg' -type f | LC_ALL=C sort > "$work/neverball-data.list"

echo "== encode phase alone: the same decoded, dilated pixels at each level"
for corpus in atlas photo "${png_packages[@]}" neverball-data; do
    echo "-- $corpus"
    if [ -f "$work/$corpus.png" ]; then
        "$build/bench/halofix_encode_levels" --repeat "$reps" "$work/$corpus.png" | tail -n +2
    else
        "$build/bench/halofix_encode_levels" --repeat 1 "@$work/$corpus.list" 2>/dev/null | tail -n +1
    fi
done

commands=("halofix default" "halofix fast" "halofix small" "convert" "vips copy")

# Runs command $1 (an entry of `commands`) on input $2, writing $3; prints
# "cpu_seconds wall_seconds peak_kb bytes".
run_command() {
    local name=$1 input=$2 output=$3
    rm -f "$output"
    case $name in
        "halofix default") "$measure" "$work/report" "$tool" "$input" "$output" ;;
        "halofix fast") "$measure" "$work/report" "$tool" -compress fast "$input" "$output" ;;
        "halofix small") "$measure" "$work/report" "$tool" -compress small "$input" "$output" ;;
        "convert") "$measure" "$work/report" /usr/bin/convert "$input" "$output" ;;
        "vips copy") "$measure" "$work/report" /usr/bin/vips copy "$input" "$output" ;;
    esac >/dev/null 2>&1 || true
    local bytes=0
    [ -f "$output" ] && bytes=$(stat -c %s "$output")
    awk -v bytes="$bytes" '{print $4, $5, $3, bytes}' "$work/report"
}

median() {
    sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'
}

# Prints the table of the commands' figures in $work/<index>.txt, one line a run or file:
# cpu, wall, peak, bytes. `how` is "median" or "total".
table() {
    local how=$1 i
    printf '%-16s %9s %8s %9s %12s %10s %9s\n' command "cpu s" "x fast" "wall s" bytes "x default" "peak MB"
    local fast_cpu default_bytes
    for i in "${!commands[@]}"; do
        local cpu wall bytes peak
        if [ "$how" = median ]; then
            cpu=$(awk '{print $1}' "$work/$i.txt" | median)
            wall=$(awk '{print $2}' "$work/$i.txt" | median)
            bytes=$(awk '{print $4}' "$work/$i.txt" | median)
        else
            cpu=$(awk '{s += $1} END {print s}' "$work/$i.txt")
            wall=$(awk '{s += $2} END {print s}' "$work/$i.txt")
            bytes=$(awk '{s += $4} END {printf "%d", s}' "$work/$i.txt")
        fi
        peak=$(awk '$3 > m {m = $3} END {printf "%.1f", m / 1024}' "$work/$i.txt")
        [ "$i" -eq 1 ] && fast_cpu=$cpu
        [ "$i" -eq 0 ] && default_bytes=$bytes
        echo "$i $cpu $wall $bytes $peak" >> "$work/rows.txt"
    done
    while read -r i cpu wall bytes peak; do
        awk -v n="${commands[$i]}" -v c="$cpu" -v f="$fast_cpu" -v w="$wall" -v b="$bytes" -v d="$default_bytes" -v p="$peak" \
            'BEGIN {printf "%-16s %9.3f %8.2f %9.3f %12d %10.3f %9s\n", n, c, c / f, w, b, b / d, p}'
    done < "$work/rows.txt"
    rm -f "$work/rows.txt"
}

[ "$encode_only" = --encode-only ] && exit 0

echo
echo "== whole runs, from the same input file"
for image in atlas photo; do
    echo "-- $image, median of $reps runs each (x fast: CPU time over halofix fast's)"
    for i in "${!commands[@]}"; do : > "$work/$i.txt"; done
    for ((r = 0; r < reps; r++)); do
        for i in "${!commands[@]}"; do
            run_command "${commands[$i]}" "$work/$image.png" "$work/out.png" >> "$work/$i.txt"
        done
    done
    table median
done
for corpus in "${png_packages[@]}"; do
    files=$(awk -v step="$art_step" 'NR % step == 0' "$work/$corpus.list" | wc -l)
    echo "-- $corpus, $files files, totals (peak: the largest)"
    for i in "${!commands[@]}"; do : > "$work/$i.txt"; done
    while read -r input; do
        for i in "${!commands[@]}"; do
            run_command "${commands[$i]}" "$input" "$work/out.png" >> "$work/$i.txt"
        done
    done < <(awk -v step="$art_step" 'NR % step == 0' "$work/$corpus.list")
    table total
done
