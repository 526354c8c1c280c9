#!/usr/bin/env bash
# Batch mode against the ways a user would otherwise process a tree, side by side in one
# run, on a generated tree (bench/make_tree.cpp: COUNT sprites of 16² to 512² as PNG, TGA
# and JPEG, sides log-normal around 72 or log-uniform, and four 2048² atlases). Each pair
# takes turns, REPETITIONS times; the figures are medians of wall time, and their ratio:
#
# 1. a shell loop of single runs of the same binary, against halofix -j 1;
# 2. xargs -P <cores> of single runs, against halofix with all cores;
# 3. a one-process Pillow + numpy script doing the same dilation (bench/pillow_dilate.py),
#    against halofix -j 1 and halofix -j 1 -compress fast, all on one core (taskset);
# 4. peak memory of the batch with all cores against the largest image's single-file
#    peak times the workers, plus 32 MB; and with six 8192² atlases at once, with the
#    default budget and with -mem 1500.
# Then start-up alone, in interleaved runs (bench/interleaved.cpp): a 64² sprite against
# the build before static linking (commit c1aa457, dynamically linked) and against this
# code linked dynamically (-DHALOFIX_STATIC_LIBS=OFF); and halofix --version against
# /bin/true.
#
#   bench/batch.sh [REPETITIONS] [COUNT] [log-normal|log-uniform]    (default 3 5000 log-normal)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
reps=${1:-3}
count=${2:-5000}
spread=${3:-log-normal}
cores=$(nproc)

scripts/setup.sh libbenchmark-dev python3-pil python3-numpy >/dev/null
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALOFIX_BENCH=ON -DHALOFIX_TESTS=ON >/dev/null
cmake --build "$build" --target halofix halofix_make_tree halofix_make_image halofix_peak_memory \
    halofix_interleaved -j "$cores" >/dev/null
cmake -S . -B build/bench-dynamic -DCMAKE_BUILD_TYPE=Release -DHALOFIX_STATIC_LIBS=OFF -DHALOFIX_TESTS=OFF >/dev/null
cmake --build build/bench-dynamic --target halofix -j "$cores" >/dev/null
before=c1aa457  # the last build before batch mode and static linking
if [ ! -x build/bench-before/halofix ]; then
    rm -rf build/bench-before-src
    mkdir -p build/bench-before-src
    git archive "$before" | tar -x -C build/bench-before-src
    cmake -S build/bench-before-src -B build/bench-before -DCMAKE_BUILD_TYPE=Release -DHALOFIX_TESTS=OFF \
        -DSTB_INCLUDE_DIR="$root/build/deps/stb" >/dev/null
    cmake --build build/bench-before --target halofix -j "$cores" >/dev/null
fi
tool=$(pwd)/$build/halofix
measure=$(pwd)/$build/tests/halofix_peak_memory

tree=build/bench-tree-$count-$spread
if [ ! -d "$tree" ]; then
    "$build/bench/halofix_make_tree" "$tree.partial" "$count" 4 2048 "$spread"
    mv "$tree.partial" "$tree"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# "input output" pairs for the single runs, with their folders made beforehand.
find "$tree" -type f | LC_ALL=C sort | while read -r input; do
    relative=${input#"$tree"/}
    echo "$input $work/single/${relative%.*}.png"
done > "$work/pairs"
awk '{print $2}' "$work/pairs" | xargs -n 1 dirname | sort -u | xargs mkdir -p
files=$(wc -l < "$work/pairs")
echo "tree: $files files in $tree ($(du -sh "$tree" | cut -f1)), sides $spread, $cores cores"

# shellcheck source=side_by_side.sh
source "$root/bench/side_by_side.sh"

# compare NAME_A NAME_B -- COMMAND_A -- COMMAND_B: medians of wall time and B's speed-up.
compare() {
    local a=$1 b=$2
    shift 3
    take_turns "$@"
    local wall_a wall_b
    wall_a=$(awk '{print $1}' "$work/a.txt" | median)
    wall_b=$(awk '{print $1}' "$work/b.txt" | median)
    awk -v a="$a" -v b="$b" -v x="$wall_a" -v y="$wall_b" \
        'BEGIN {printf "%-44s %8.2f s\n%-44s %8.2f s   %.2f x faster\n", a, x, b, y, x / y}'
}

echo
echo "== 1. one core: a shell loop of single runs against one batch run"
cat > "$work/loop.sh" <<EOF
while read -r input output; do "$tool" "\$input" "\$output" >/dev/null; done < "$work/pairs"
EOF
compare "shell loop of single runs" "halofix -j 1 -o" -- bash "$work/loop.sh" -- "$tool" -q -j 1 -o "$work/out" "$tree"

echo
echo "== 2. all cores: xargs -P $cores of single runs against one batch run"
cat > "$work/xargs.sh" <<EOF
xargs -P $cores -n 2 "$tool" < "$work/pairs" >/dev/null
EOF
compare "xargs -P $cores of single runs" "halofix -o (-j $cores)" -- bash "$work/xargs.sh" -- "$tool" -q -o "$work/out" "$tree"

echo
echo "== 3. one core (taskset -c 0): Pillow + numpy in one process against halofix -j 1"
compare "Pillow + numpy, default PNG writer" "halofix -j 1, default writer" -- \
    taskset -c 0 /usr/bin/python3 bench/pillow_dilate.py "$tree" "$work/out" -- \
    taskset -c 0 "$tool" -q -j 1 -o "$work/out" "$tree"
compare "Pillow + numpy, default PNG writer" "halofix -j 1 -compress fast" -- \
    taskset -c 0 /usr/bin/python3 bench/pillow_dilate.py "$tree" "$work/out" -- \
    taskset -c 0 "$tool" -q -j 1 -compress fast -o "$work/out" "$tree"

echo
echo "== 4. peak memory"
largest=$(ls -S "$tree"/atlases/*.png | head -n 1)
single_kb=$(timed "$tool" "$largest" "$work/largest.png" | awk '{print $3}')
rm -rf "$work/out"
batch_kb=$(timed "$tool" -q -o "$work/out" "$tree" | awk '{print $3}')
awk -v s="$single_kb" -v b="$batch_kb" -v n="$cores" 'BEGIN {
    printf "largest image alone: %.1f MB; batch with %d workers: %.1f MB; bound %.1f MB (x workers + 32 MB)\n",
        s / 1024, n, b / 1024, (s * n) / 1024 + 32 }'
mkdir -p "$work/big"
for i in 0 1 2 3 4 5; do
    "$build/bench/halofix_make_image" atlas 8192 8192 "$work/big/atlas-$i.png"
done
big_single_kb=$(timed "$tool" "$work/big/atlas-0.png" "$work/big-one.png" | awk '{print $3}')
for budget in default 1500; do
    options=(-q -j 6)
    [ "$budget" = default ] || options+=(-mem "$budget")
    rm -rf "$work/out"
    read -r wall _ peak_kb _ < <(timed "$tool" "${options[@]}" -o "$work/out" "$work/big")
    awk -v s="$big_single_kb" -v p="$peak_kb" -v w="$wall" -v b="$budget" 'BEGIN {
        printf "six 8192² atlases, -j 6, budget %s: peak %.0f MB (one alone: %.0f MB), %.1f s\n", b, p / 1024, s / 1024, w }'
done

echo
echo "== 5. start-up"
"$build/bench/halofix_make_image" atlas 64 64 "$work/sprite.png"
"$build/bench/halofix_interleaved" 500 \
    "before ($before), dynamic" build/bench-before/halofix "$work/sprite.png" "$work/s0.png" ';' \
    "this code, dynamic" build/bench-dynamic/halofix "$work/sprite.png" "$work/s1.png" ';' \
    "this code, static" "$tool" "$work/sprite.png" "$work/s2.png" ';' \
    "halofix --version" "$tool" --version ';' /bin/true /bin/true ';'
