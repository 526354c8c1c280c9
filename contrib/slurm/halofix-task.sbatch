#!/bin/bash
# One task of a halofix job array: its share of the tree (-shard slurm: the task's index
# in the array), with -update, so that a task run again skips what is already done, and a
# -json report of its own. submit.sh submits it; by hand:
#
#   sbatch --array=0-7 halofix-task.sbatch REPORTS INPUT OUTPUT [halofix options...]
#
# REPORTS/JOBID/task-K.jsonl is the report of task K (one JSON line per file, flushed as
# each file ends, so a task that is killed keeps the lines of what it finished), with
# task-K.log (its messages) and task-K.status (halofix's exit status, 128 + N where signal
# N stopped it; a task killed with its shell has none). HALOFIX names the binary (default:
# halofix on PATH).
#SBATCH --job-name=halofix
#SBATCH --cpus-per-task=1
set -u
if [ $# -lt 3 ] || [ -z "${SLURM_ARRAY_JOB_ID:-}" ]; then
    echo "usage: sbatch --array=0-N halofix-task.sbatch REPORTS INPUT OUTPUT [halofix options...]" >&2
    exit 2
fi
reports=$1 input=$2 output=$3
shift 3
folder=$reports/$SLURM_ARRAY_JOB_ID
task=$folder/task-$SLURM_ARRAY_TASK_ID
mkdir -p "$folder" || exit 1
# -j: the CPUs Slurm gave the task. The report is written as it goes; a task that cannot
# write it fails here (the shell says why in the Slurm log) rather than run without one.
"${HALOFIX:-halofix}" -q -update -json -shard slurm -j "${SLURM_CPUS_PER_TASK:-1}" "$@" -o "$output" "$input" \
    >"$task.jsonl" 2>"$task.log"
status=$?
echo "$status" >"$task.status.part" && mv -f "$task.status.part" "$task.status"
exit "$status"
