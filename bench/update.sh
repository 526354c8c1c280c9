#!/usr/bin/env bash
# -update on an unchanged tree: a tree of COUNT small generated sprites (bench/make_tree.cpp:
# 16² to 512², log-normal around 72 pixels, as PNG, TGA and JPEG in turn), run into an empty
# output folder with -update (the first run: every file done and recorded), then again (the
# second run: every file skipped, from the walk, the state file and one stat of each
# output); then the same tree copied elsewhere (cp -a: new inodes, as a fresh clone or a
# CI checkout makes them) run into the same folder, and the output folder restored from a
# tar into another place with the first tree: every identity differs, so each file's bytes
# are hashed (input and output) and found the same, and nothing is encoded. Prints the
# wall time of each, medians of REPETITIONS rounds, and each against the first run; the
# target is 5 % for the second run, 10 % for the copies.
#
#   bench/update.sh [REPETITIONS] [COUNT] [JOBS]    (default 3 8000 and every core)
#
# The tree is made once and kept (build/bench-tree-COUNT-update), and left two seconds
# before the first run: a file changed less than two seconds before it is read is
# recorded with a hash of its bytes, which the next run must read again to trust
# (src/tool/update_state.h); a build's sources are older than that.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
reps=${1:-3}
count=${2:-8000}
jobs=${3:-$(nproc)}

scripts/setup.sh libbenchmark-dev >/dev/null
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALOFIX_BENCH=ON -DHALOFIX_TESTS=ON >/dev/null
cmake --build "$build" --target halofix halofix_make_tree -j 2 >/dev/null
tool=$(pwd)/$build/halofix

tree=build/bench-tree-$count-update
if [ ! -d "$tree" ]; then
    "$build/bench/halofix_make_tree" "$tree.partial" "$count" 0
    mv "$tree.partial" "$tree"
    sleep 2
fi
files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() {  # runs the command, prints its wall time in seconds
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

: > "$work/first"
: > "$work/second"
: > "$work/copied"
: > "$work/restored"
for ((rep = 1; rep <= reps; rep++)); do
    rm -rf "$work/out" "$work/clone" "$work/restored-out"
    seconds "$tool" -q -j "$jobs" -update -o "$work/out" "$tree" >> "$work/first"
    seconds "$tool" -q -j "$jobs" -update -o "$work/out" "$tree" >> "$work/second"
    last=$("$tool" -j "$jobs" -update -o "$work/out" "$tree" | tail -n 1)
    cp -a "$tree" "$work/clone"
    seconds "$tool" -q -j "$jobs" -update -o "$work/out" "$work/clone" >> "$work/copied"
    last_copied=$("$tool" -j "$jobs" -update -o "$work/out" "$work/clone" | tail -n 1)
    mkdir "$work/restored-out"
    tar -C "$work/out" -cf - . | tar -C "$work/restored-out" -xf -
    seconds "$tool" -q -j "$jobs" -update -o "$work/restored-out" "$tree" >> "$work/restored"
    last_restored=$("$tool" -j "$jobs" -update -o "$work/restored-out" "$tree" | tail -n 1)
done
first=$(median < "$work/first")
second=$(median < "$work/second")
copied=$(median < "$work/copied")
restored=$(median < "$work/restored")
state=$(stat -c %s "$work/out/.halofix-state")
percent() { awk -v a="$1" -v b="$first" 'BEGIN { printf "%.2f", 100 * a / b }'; }
printf '%d files (%.1f MB), -j %d, medians of %d\n' "$files" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "$jobs" "$reps"
printf 'first run (all done):                 %8.3f s\n' "$first"
printf 'second run (all skipped):             %8.3f s  %6s %%  (target: at most 5 %%; %s)\n' "$second" "$(percent "$second")" "$last"
printf 'tree copied elsewhere (cp -a):        %8.3f s  %6s %%  (target: at most 10 %%; then %s)\n' "$copied" "$(percent "$copied")" "$last_copied"
printf 'outputs restored from a tar:          %8.3f s  %6s %%  (target: at most 10 %%; then %s)\n' "$restored" "$(percent "$restored")" "$last_restored"
printf 'state file:                           %8d bytes\n' "$state"
