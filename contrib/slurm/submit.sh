#!/bin/bash
# Fixes a tree on a Slurm cluster: a job array whose tasks each take a share of the tree
# (halofix -shard slurm -update -json), then a job that runs once the array has ended,
# whatever became of it (--dependency=afterany), and merges the tasks' reports into one.
#
#   contrib/slurm/submit.sh [-n TASKS] [-c CPUS] INPUT OUTPUT REPORTS [halofix options...]
#
# INPUT, OUTPUT and REPORTS are folders on storage that every node sees at the same path
# (they are made absolute here). TASKS (default 8) is the array's size, CPUS (default 1)
# each task's CPUs and halofix's -j. Prints the array's job ID and the merge's; the merge
# writes REPORTS/ARRAY_ID/report.json and summary.txt, and its exit status is 0 only when
# every task ended and every file was done (2 if a file is in two tasks' reports).
#
# Submitting the same command again after a failure (a task killed, a node lost) redoes
# only what is not done: every file a task finished is recorded in OUTPUT/.halofix-state
# and skipped as up to date. Resubmit the whole array, never some of its tasks alone:
# -shard slurm splits by the array's own bounds, so --array=3 is an array of one task,
# which would take the whole tree (correctly, but all on one node).
#
# Other sbatch options come from sbatch's own variables (SBATCH_PARTITION,
# SBATCH_ACCOUNT, SBATCH_TIMELIMIT, ...). HALOFIX names the binary (default: halofix on
# PATH of the nodes); PYTHON the merge's interpreter (default: python3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tasks=8
cpus=1
while getopts n:c: option; do
    case $option in
    n) tasks=$OPTARG ;;
    c) cpus=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -lt 3 ]; then
    echo "usage: $0 [-n TASKS] [-c CPUS] INPUT OUTPUT REPORTS [halofix options...]" >&2
    exit 2
fi
case $tasks in '' | *[!0-9]* | 0) echo "$0: -n needs a number of tasks from 1" >&2; exit 2 ;; esac
input=$(realpath -m -- "$1")
output=$(realpath -m -- "$2")
reports=$(realpath -m -- "$3")
shift 3
[ -e "$input" ] || { echo "$0: $input: no such file or folder" >&2; exit 1; }
mkdir -p "$reports"

array=$(sbatch --parsable --array="0-$((tasks - 1))" --cpus-per-task="$cpus" \
    --output="$reports/slurm-%A_%a.out" \
    "$here/halofix-task.sbatch" "$reports" "$input" "$output" "$@")
array=${array%%;*}  # "ID;cluster" on a federation
mkdir -p "$reports/$array"  # where the merge's summary goes, even if no task ever starts
merge_command=$(printf '%q ' "${PYTHON:-python3}" "$here/merge_reports.py" --tasks "$tasks" "$reports/$array")
merge=$(sbatch --parsable --job-name=halofix-merge --dependency="afterany:$array" --cpus-per-task=1 \
    --output="$reports/$array/summary.txt" --wrap="exec $merge_command")
echo "array $array: $tasks tasks; merge ${merge%%;*}: $reports/$array/report.json, summary.txt"
