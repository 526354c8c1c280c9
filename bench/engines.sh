#!/usr/bin/env bash
# What an engine adds to a batch run: contrib/slurm's job array (1, 2 and 4 tasks, one CPU
# each) and halofix.dask.fix (1 and 2 worker processes) against the tool's own batch run on
# the same tree, side by side on this machine. The tree is COUNT generated sprites
# (bench/make_tree.cpp: 16² to 512², log-normal around 72 pixels, PNG, TGA and JPEG).
#
#   bench/engines.sh [REPETITIONS] [COUNT] [slurm|dask|both]    (default 3 2000 both)
#
# The build is build/bench (HALOFIX_BUILD names another, configured with HALOFIX_BENCH=ON).
# Slurm: a cluster of one node with the machine's CPUs is started here and stopped after
# (tests/support/slurm_cluster.sh; needs root). Each round runs, in turns: the tool with
# -update -json, -j 1 and -j <CPUs>, into an empty folder; the array of 1, 2 and 4 tasks
# (contrib/slurm/submit.sh, the same options) from submission until the array has left
# the queue, and the merge job after it; the same arrays over an empty folder (the
# engine's own cost: submission, scheduling, start and end of each task); and one task's
# walk alone (-shard 0/1000000000: the whole tree walked and hashed, next to no file
# done), which every task pays. Prints medians and, for each array, the time it adds per
# task against the tool's run with as many CPUs as the array uses at once. Then
# bench/dask_batch.py. The tool's runs are started in a session of their own (setsid), as
# slurmd starts the tasks: where the kernel groups processes by session for their share
# of the CPUs (sched_autogroup), a run in the benchmark's own session would share it
# with whatever else that session runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
reps=${1:-3}
count=${2:-2000}
engines=${3:-both}
cpus=$(nproc)

scripts/setup.sh libbenchmark-dev >/dev/null
build=${HALOFIX_BUILD:-build/bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALOFIX_BENCH=ON >/dev/null
cmake --build "$build" --target halofix halofix_make_tree halofix_python -j 2 >/dev/null
export HALOFIX=$root/$build/halofix

tree=build/bench-tree-$count-engines
if [ ! -d "$tree" ]; then
    "$build/bench/halofix_make_tree" "$tree.partial" "$count" 0
    mv "$tree.partial" "$tree"
fi
tree=$root/$tree
files=$(find "$tree" -type f | wc -l)

if [ "$engines" = dask ]; then
    PYTHONPATH=$root/$build/python/module /usr/bin/python3 bench/dask_batch.py "$HALOFIX" "$tree" "$reps" 1 "$cpus"
    exit
fi
. tests/support/slurm_cluster.sh
work=$(mktemp -d)
trap 'slurm_cluster_stop "$work/cluster"; rm -rf "$work"' EXIT
slurm_cluster_start "$work/cluster"

now() { date +%s%N; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f\n", ns / 1e9 }'; }
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
native() {  # native JOBS: one run of the tool as the array's tasks run it
    local start
    rm -rf "$work/out"
    start=$(now)
    setsid -w "$HALOFIX" -q -update -json -j "$1" -o "$work/out" "$tree" >"$work/native.jsonl"
    seconds $(($(now) - start)) >>"$work/native-$1"
}
walk() {
    local start
    rm -rf "$work/out"
    start=$(now)
    setsid -w "$HALOFIX" -q -update -json -shard 0/1000000000 -o "$work/out" "$tree" >/dev/null
    seconds $(($(now) - start)) >>"$work/walk"
}
array() {  # array TASKS [TREE]: submission until the array has left the queue, then the merge
    local start line id merge done_at
    rm -rf "$work/out" "$work/reports"
    start=$(now)
    line=$(contrib/slurm/submit.sh -n "$1" -c 1 "${2:-$tree}" "$work/out" "$work/reports")
    id=$(sed -n 's/^array \([0-9]*\):.*/\1/p' <<<"$line")
    merge=$(sed -n 's/.*; merge \([0-9]*\):.*/\1/p' <<<"$line")
    slurm_wait "$id"
    done_at=$(now)
    slurm_wait "$merge"
    seconds $((done_at - start)) >>"$work/array-$1${2:+-empty}"
    seconds $(($(now) - done_at)) >>"$work/merge-$1${2:+-empty}"
    grep -q 'every task ended and every file is done' "$work/reports/$id/summary.txt" ||
        { cat "$work/reports/$id/summary.txt" >&2; exit 1; }
}

mkdir "$work/empty"
for ((rep = 1; rep <= reps; rep++)); do
    for tasks in 1 2 4; do
        array "$tasks" "$work/empty"
    done
    native 1
    array 1
    native "$cpus"
    array 2
    array 4
    walk
done
m() { median <"$work/$1"; }
echo "$files files ($(du -sh "$tree" | cut -f1)), $cpus CPUs, medians of $reps rounds (wall time)"
printf '%-34s %8s s\n' "tool -update -json -j 1" "$(m native-1)" "tool -update -json -j $cpus" "$(m native-$cpus)" \
    "one task's walk alone" "$(m walk)"
for tasks in 1 2 4; do
    printf '%-34s %8s s  (merge %s s)\n' "slurm array of $tasks, empty tree" "$(m array-$tasks-empty)" \
        "$(m merge-$tasks-empty)"
done
for tasks in 1 2 4; do
    at_once=$((tasks < cpus ? tasks : cpus))
    awk -v t="$(m array-$tasks)" -v n="$(m native-$at_once)" -v merge="$(m merge-$tasks)" -v tasks="$tasks" \
        -v at_once="$at_once" -v files="$files" 'BEGIN {
        printf "%-34s %8.3f s  (tool -j %d: %.3f s; ratio %.2f; %.3f s a task, %.2f ms a file; merge %.2f s)\n",
            "slurm array of " tasks " task" (tasks > 1 ? "s" : ""), t, at_once, n, t / n, (t - n) / tasks,
            1000 * (t - n) / files, merge }'
done

if [ "$engines" = both ]; then
    PYTHONPATH=$root/$build/python/module /usr/bin/python3 bench/dask_batch.py "$HALOFIX" "$tree" "$reps" 1 "$cpus"
fi
