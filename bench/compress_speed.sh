#!/usr/bin/env bash
# The speed targets of -compress fast and small, each pair side by side in one run,
# taking turns REPETITIONS times (default 3); medians of wall and CPU time, their ratio,
# and the median peak memory of each side as the kernel reports it:
#
# 1. -compress fast on a generated 4096² sprite atlas against -compress default, same build;
# 2. -compress small on a generated 8192² atlas against the build of commit c630e82 (the
#    last before one image was spread over several cores);
# 3. a batch of 1000 real sprites (PNG files under 64 KiB from the benchmark art,
#    bench/fetch_art.sh, every seventh in path order) with -compress fast -j 1, against
#    the build of c630e82;
# 4. optionally (FAST_BEFORE=1) 1 against the build of c630e82 as well.
#
#   bench/compress_speed.sh [REPETITIONS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
reps=${1:-3}
cores=$(nproc)

scripts/setup.sh libbenchmark-dev >/dev/null
art=$(bench/fetch_art.sh)
build=${HALOFIX_BENCH_BUILD:-build/bench}  # a release build with -DHALOFIX_BENCH=ON -DHALOFIX_TESTS=ON
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALOFIX_BENCH=ON -DHALOFIX_TESTS=ON >/dev/null
cmake --build "$build" --target halofix halofix_make_image halofix_peak_memory -j "$cores" >/dev/null
before=c630e82
if [ ! -x "build/bench-$before/halofix" ]; then
    rm -rf "build/bench-$before-src"
    mkdir -p "build/bench-$before-src"
    git archive "$before" | tar -x -C "build/bench-$before-src"
    cmake -S "build/bench-$before-src" -B "build/bench-$before" -DCMAKE_BUILD_TYPE=Release -DHALOFIX_TESTS=OFF \
        -DSTB_INCLUDE_DIR="$root/build/deps/stb" >/dev/null
    cmake --build "build/bench-$before" --target halofix -j "$cores" >/dev/null
fi
tool=$(pwd)/$build/halofix
old=$(pwd)/build/bench-$before/halofix
measure=$(pwd)/$build/tests/halofix_peak_memory
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/halofix_make_image" atlas 4096 4096 "$work/atlas-4096.png"
"$build/bench/halofix_make_image" atlas 8192 8192 "$work/atlas-8192.png"
find "$art" -name '*.png' -size -64k | LC_ALL=C sort | awk 'NR % 7 == 1 && ++n <= 1000' > "$work/sprites"
mkdir -p "$work/sprites-in"
n=0
while read -r sprite; do
    cp "$sprite" "$work/sprites-in/$n.png"
    n=$((n + 1))
done < "$work/sprites"

# shellcheck source=side_by_side.sh
source "$root/bench/side_by_side.sh"

# compare TITLE NAME_A NAME_B -- COMMAND_A -- COMMAND_B
compare() {
    local title=$1 a=$2 b=$3
    shift 4
    take_turns "$@"
    local column wall_a wall_b cpu_a cpu_b mem_a mem_b faults_a faults_b
    column() { awk -v c="$2" '{print $c}' "$work/$1.txt" | median; }
    wall_a=$(column a 1); cpu_a=$(column a 2); mem_a=$(column a 3); faults_a=$(column a 4)
    wall_b=$(column b 1); cpu_b=$(column b 2); mem_b=$(column b 3); faults_b=$(column b 4)
    echo "== $title"
    awk -v a="$a" -v b="$b" -v wa="$wall_a" -v wb="$wall_b" -v ca="$cpu_a" -v cb="$cpu_b" -v ma="$mem_a" \
        -v mb="$mem_b" -v fa="$faults_a" -v fb="$faults_b" 'BEGIN {
        printf "%-40s wall %7.2f s  cpu %7.2f s  peak %7.1f MB  page faults %d\n", a, wa, ca, ma / 1024, fa
        printf "%-40s wall %7.2f s  cpu %7.2f s  peak %7.1f MB  page faults %d\n", b, wb, cb, mb / 1024, fb
        printf "%-40s wall %.2f x   cpu %.2f x   peak memory %.3f x\n", "ratio (first / second)", wa / wb, ca / cb, mb / ma }'
}

echo "$cores cores; $reps repetitions, taking turns; medians"
compare "1. 4096² atlas: -compress default against -compress fast, same build" \
    "default" "fast" -- \
    "$tool" -compress default "$work/atlas-4096.png" "$work/out.png" -- \
    "$tool" -compress fast "$work/atlas-4096.png" "$work/out.png"
compare "2. 8192² atlas: -compress small, $before against this build" \
    "small, $before" "small, this build" -- \
    "$old" -compress small "$work/atlas-8192.png" "$work/out.png" -- \
    "$tool" -compress small "$work/atlas-8192.png" "$work/out.png"
compare "3. 1000 real sprites, -compress fast -j 1 -o: $before against this build" \
    "batch, $before" "batch, this build" -- \
    "$old" -q -j 1 -compress fast -o "$work/out" "$work/sprites-in" -- \
    "$tool" -q -j 1 -compress fast -o "$work/out" "$work/sprites-in"
if [ "${FAST_BEFORE:-0}" = 1 ]; then
    compare "4. 4096² atlas: -compress fast, $before against this build" \
        "fast, $before" "fast, this build" -- \
        "$old" -compress fast "$work/atlas-4096.png" "$work/out.png" -- \
        "$tool" -compress fast "$work/atlas-4096.png" "$work/out.png"
fi
