#!/bin/bash
# contrib/slurm's job array on a real Slurm cluster of one node, started here and stopped
# at the end (tests/support/slurm_cluster.sh): the tasks' outputs are byte for byte one
# plain -o run's, and the merged report counts every file once; a task killed part-way
# leaves no half-written output, and the array submitted again does only what was not
# done, losing and doubling nothing; a file found in two tasks' reports fails the merge
# loudly. Needs root (slurmd); skipped otherwise.
#
#   tests/slurm_test.sh SOURCE_DIR HALOFIX
set -euo pipefail
source_dir=$1
export HALOFIX=$2
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the Slurm tests start slurmctld and slurmd, which run jobs as their users: run them as root"
    exit 77
fi
for program in munged slurmctld slurmd sbatch scancel squeue; do
    command -v "$program" >/dev/null || {
        echo "FAILED: $program not found: scripts/setup.sh installs Debian's slurm-wlm and munge" >&2
        exit 1
    }
done
. "$source_dir/tests/support/slurm_cluster.sh"
work=$(mktemp -d)
cleanup() {
    slurm_cluster_stop "$work/cluster"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failures=0
passes=0
check() {  # check NAME COMMAND...: one verdict
    if "${@:2}"; then
        passes=$((passes + 1))
    else
        echo "FAILED: $1" >&2
        failures=$((failures + 1))
    fi
}

# The tree: sprites in nested folders (PNG, TGA), a file that is no image, and eight large
# images that all land in shard 1 of 4 (their output paths hash there), so that task 1 is
# still busy when it is killed.
/usr/bin/python3 - "$work/art" <<'PY'
import os, sys
import numpy as np
from PIL import Image

root = sys.argv[1]
rng = np.random.default_rng(30)

def shard(key, count):  # -shard's FNV-1a of the output path under DIR
    value = 0xCBF29CE484222325
    for byte in key.encode():
        value = ((value ^ byte) * 0x100000001B3) % 2**64
    return value % count

def sprite(path, side):
    y, x = np.mgrid[0:side, 0:side]
    inside = (x - side / 2) ** 2 + (y - side / 3) ** 2 < (side / 3) ** 2
    pixels = rng.integers(0, 256, (side, side, 4), dtype=np.uint8)
    pixels[..., 3] = np.where(inside, rng.integers(1, 256, (side, side)), 0)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    Image.fromarray(pixels, "RGBA").save(path)

for i in range(36):
    folder = ("ui", "fx/small", "tiles", "")[i % 4]
    extension = ".tga" if i % 9 == 0 else ".png"
    sprite(os.path.join(root, folder, f"s{i}{extension}"), 16 + 7 * i)
big = 0
for i in range(1000):
    if shard(f"big/b{i}.png", 4) == 1:
        sprite(os.path.join(root, "big", f"b{i}.png"), 900)
        big += 1
        if big == 8:
            break
with open(os.path.join(root, "ui", "broken.png"), "wb") as broken:
    broken.write(b"\x89PNG\r\n\x1a\n not really")
PY
options=(-compress small)
"$HALOFIX" -q "${options[@]}" -o "$work/reference" "$work/art" >/dev/null 2>&1 && { echo "FAILED: the broken file did not fail" >&2; exit 1; }
planned=$(find "$work/art" -type f | wc -l)

slurm_cluster_start "$work/cluster"

# The image files under a folder, each with its hash; the state and lock files left out.
outputs() {
    (cd "$1" && find . -type f ! -name '.halofix-*' -exec sha256sum {} + | sort -k 2)
}
# The hidden temporaries a killed task may leave: never an output.
temporaries() {
    find "$1" -name '.halofix-*' ! -name .halofix-state ! -name .halofix-state.lock
}
# Runs contrib/slurm/submit.sh and waits for the array and the merge; prints the array ID.
submit() {
    local line array merge
    line=$("$source_dir/contrib/slurm/submit.sh" -n 4 "$work/art" "$1" "$2" "${options[@]}")
    array=$(sed -n 's/^array \([0-9]*\):.*/\1/p' <<<"$line")
    merge=$(sed -n 's/.*; merge \([0-9]*\):.*/\1/p' <<<"$line")
    [ -n "$array" ] && [ -n "$merge" ] || { echo "FAILED: submit.sh said: $line" >&2; exit 1; }
    if [ "${3:-}" = kill-task-1 ]; then
        # Once task 1 has finished a file, SIGKILL it (and its shell) part-way.
        local tries
        for tries in $(seq 1 1200); do
            [ -s "$2/$array/task-1.jsonl" ] && break
            sleep 0.05
        done
        scancel --full --signal=KILL "${array}_1"
    fi
    slurm_wait "$array" "$merge"
    echo "$array"
}
# The merged report's records, as "output status task" lines; the report's totals.
records() {
    python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["files"]: print(r["output"], r["status"], r["task"])' "$1/report.json"
}
total() {
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["totals"][sys.argv[2]])' "$1/report.json" "$2"
}

# 1. Four tasks give one -o run's bytes; the merge counts every file once, the broken one
#    failed, and says which task failed.
array=$(submit "$work/out" "$work/reports")
check "four tasks make the bytes of one -o run" diff <(outputs "$work/reference") <(outputs "$work/out")
check "the merged report has every file once" \
    test "$(records "$work/reports/$array" | awk '{ print $1 }' | sort | uniq | wc -l)" -eq "$planned" -a \
    "$(records "$work/reports/$array" | wc -l)" -eq "$planned"
check "every file but the broken one is saved" test "$(total "$work/reports/$array" saved)" -eq $((planned - 1))
check "the broken file failed" grep -q "failed: $work/art/ui/broken.png: " "$work/reports/$array/summary.txt"
check "the summary says which task failed" grep -q 'ended with errors (1 files failed' "$work/reports/$array/summary.txt"
check "each task has its report" test "$(ls "$work/reports/$array"/task-*.jsonl | wc -l)" -eq 4

# 2. Task 1 killed part-way: what it left is whole, and the merge says it did not end.
killed=$(submit "$work/out2" "$work/reports2" kill-task-1)
check "the killed task did not end" grep -q 'tasks 1 did not end: submit the same command again' \
    "$work/reports2/$killed/summary.txt"
finished=$(python3 -c 'import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["status"] == "saved": print(r["output"])' "$work/reports2/$killed/task-1.jsonl" | sort)
check "task 1 finished a file before it was killed" test -n "$finished"
check "task 1 was killed before it finished" test "$(grep -c big/ <<<"$finished")" -lt 8
whole=true
while read -r hash name; do
    [ -f "$work/reference/$name" ] && [ "$(sha256sum <"$work/reference/$name" | cut -d' ' -f1)" = "$hash" ] ||
        { echo "half-written or wrong: $name" >&2; whole=false; }
done < <(outputs "$work/out2")
check "every output there after the kill is whole" $whole
temporaries "$work/out2" >"$work/left"
echo "after SIGKILL: $(wc -l <"$work/left") hidden temporary files left by the killed task"

# 3. The same command again: everything done, each file once, task 1's finished files
#    not redone, the bytes of one -o run.
again=$(submit "$work/out2" "$work/reports2")
check "resubmitted, the outputs are one -o run's" diff <(outputs "$work/reference") <(outputs "$work/out2")
check "resubmitted, every file once" \
    test "$(records "$work/reports2/$again" | awk '{ print $1 }' | sort -u | wc -l)" -eq "$planned" -a \
    "$(records "$work/reports2/$again" | wc -l)" -eq "$planned"
redone=$(records "$work/reports2/$again" | awk '$2 != "skipped" && $1 !~ /broken/ { print $1 }' | sort)
unfinished=$(comm -23 <(records "$work/reports2/$again" | awk '$3 == 1 && $1 !~ /broken/ { print $1 }' | sort) \
    <(echo "$finished"))
check "exactly the killed task's unfinished files are done again" test "$redone" = "$unfinished"
check "the killed task had files left" test -n "$unfinished"

# 4. A file in two tasks' reports (reports of two arrays put together by mistake): the
#    merge fails loudly, status 2, naming the file and the tasks.
mkdir "$work/mixed"
cp "$work/reports/$array/task-0.jsonl" "$work/mixed/task-0.jsonl"
cp "$work/reports/$array/task-0.jsonl" "$work/mixed/task-1.jsonl"
echo 0 >"$work/mixed/task-0.status"
echo 0 >"$work/mixed/task-1.status"
set +e
python3 "$source_dir/contrib/slurm/merge_reports.py" --tasks 2 "$work/mixed" >"$work/mixed.out" 2>"$work/mixed.err"
status=$?
set -e
check "a file in two reports is status 2" test "$status" -eq 2
check "a file in two reports is named with both tasks on standard error" \
    grep -q "^ERROR: .* is in the reports of tasks 0, 1: the shards of one array never overlap" "$work/mixed.err"

echo "slurm: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
