#!/usr/bin/env bash
# The Python module against the other ways to run the same job on real sprites: COUNT
# PNG files of Debian's supertux-data (bench/fetch_art.sh), every other one in path order,
# each decoded, dilated (radius 1) and encoded at the default compression:
#
# 1. the module, one thread (bench/python_batch.py), against the tool's batch mode with
#    -j 1 and against Pillow + numpy (bench/pillow_dilate.py), all on one core (taskset);
# 2. the module on four threads against batch mode on every core.
#
# Runs take turns, REPETITIONS times; figures are medians of wall time and of CPU time
# (user + system; on a machine shared with other work the fairer measure of one core's
# work), with ratios. Every output of the module is checked against the tool's first.
#
#   bench/python_batch.sh [REPETITIONS] [COUNT]    (default 3 1000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
reps=${1:-3}
count=${2:-1000}
cores=$(nproc)

scripts/setup.sh python3-pil python3-numpy python3-dev pybind11-dev time bc >/dev/null
build=build/bench-python
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALOFIX_TESTS=OFF >/dev/null
cmake --build "$build" --target halofix halofix_python -j 2 >/dev/null
tool=$root/$build/halofix
python=/usr/bin/python3
export HALOFIX_MODULE_DIR=$root/$build/python/module

art=$(bench/fetch_art.sh)
sprites=build/bench-python-sprites-$count
if [ ! -d "$sprites" ]; then
    mkdir -p "$sprites.partial"
    # Listed whole first: a pipe cut short by the count would end the script (pipefail).
    find "$art/supertux-data" -type f -name '*.png' | LC_ALL=C sort > "$sprites.list"
    awk -v count="$count" 'NR % 2 == 1 && ++taken <= count { printf "%s\t%05d.png\n", $0, taken }' "$sprites.list" |
        while IFS=$'\t' read -r source name; do
            cp "$source" "$sprites.partial/$name"
        done
    rm "$sprites.list"
    mv "$sprites.partial" "$sprites"
fi
files=$(find "$sprites" -name '*.png' | wc -l)
bytes=$(du -sb "$sprites" | cut -f1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Checks first: the module's files are the tool's, byte for byte.
"$tool" -q -j 1 -o "$work/tool" "$sprites" >/dev/null
"$python" bench/python_batch.py "$sprites" "$work/module" 4
diff -r "$work/tool" "$work/module" >/dev/null || { echo "python_batch: the module's files differ from the tool's" >&2; exit 1; }

names=(module1 tool1 pillow module4 toolall)
commands=(
    "taskset -c 0 $python bench/python_batch.py $sprites $work/out 1"
    "taskset -c 0 $tool -q -j 1 -o $work/out $sprites"
    "taskset -c 0 $python bench/pillow_dilate.py $sprites $work/out"
    "$python bench/python_batch.py $sprites $work/out 4"
    "$tool -q -o $work/out $sprites"
)
declare -A walls cpus
for ((r = 0; r < reps; r++)); do
    for i in "${!names[@]}"; do
        rm -rf "$work/out"
        /usr/bin/time -f "%e %U %S" -o "$work/time" ${commands[$i]} >/dev/null
        read -r wall user system < "$work/time"
        walls[${names[$i]}]+="$wall "
        cpus[${names[$i]}]+="$(echo "$user + $system" | bc) "
    done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for name in "${names[@]}"; do
    declare "w_$name=$(median "${walls[$name]}")"
    declare "c_$name=$(median "${cpus[$name]}")"
done
ratio() { echo "scale=2; $1 / $2" | bc | sed 's/^\./0./'; }
echo "python_batch: $files sprites of supertux-data ($((bytes / 1024)) KiB), $cores cores, median of $reps; wall / CPU"
printf '  module, 1 thread          %6.2f / %6.2f s\n' "$w_module1" "$c_module1"
printf '  tool -j 1 -o              %6.2f / %6.2f s   module / tool: %s / %s (target <= 1.1)\n' "$w_tool1" "$c_tool1" \
    "$(ratio "$w_module1" "$w_tool1")" "$(ratio "$c_module1" "$c_tool1")"
printf '  Pillow + numpy, 1 thread  %6.2f / %6.2f s   Pillow / module: %s / %s (target >= 1.8)\n' "$w_pillow" "$c_pillow" \
    "$(ratio "$w_pillow" "$w_module1")" "$(ratio "$c_pillow" "$c_module1")"
printf '  module, 4 threads         %6.2f / %6.2f s   wall speed-up over 1 thread: %s\n' "$w_module4" "$c_module4" \
    "$(ratio "$w_module1" "$w_module4")"
printf '  tool -o, %d workers        %6.2f / %6.2f s   wall speed-up over -j 1: %s\n' "$cores" "$w_toolall" "$c_toolall" \
    "$(ratio "$w_tool1" "$w_toolall")"
