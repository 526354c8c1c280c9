# Timing two command lines side by side, for the benchmark scripts that source this file.
# The caller sets `work` (a scratch folder), `reps` and `measure` (halofix_peak_memory).

# Runs a command line, prints "wall cpu peak_kb page_faults".
timed() {
    "$measure" "$work/report" "$@" >/dev/null 2>&1 || true
    awk '{print $5, $4, $3, $6}' "$work/report"
}

# The median of the numbers on standard input, one a line.
median() {
    sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'
}

# take_turns COMMAND_A -- COMMAND_B: runs each `reps` times, taking turns, each run after
# removing $work/out; what `timed` prints goes to $work/a.txt and $work/b.txt.
take_turns() {
    local command_a=() command_b=()
    while [ "$1" != "--" ]; do command_a+=("$1"); shift; done
    shift
    command_b=("$@")
    : > "$work/a.txt"
    : > "$work/b.txt"
    for ((r = 0; r < reps; r++)); do
        rm -rf "$work/out"
        timed "${command_a[@]}" >> "$work/a.txt"
        rm -rf "$work/out"
        timed "${command_b[@]}" >> "$work/b.txt"
    done
}
