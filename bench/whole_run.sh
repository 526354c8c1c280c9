#!/usr/bin/env bash
# Times whole runs of the real halofix against the floor (bench/floor.cpp: the same decode,
# operation and encode, nothing else), side by side in one run, alternating, over several
# repetitions: medians and spread of wall and CPU time, peak memory as the kernel reports
# it, their ratios, and callgrind instruction counts where valgrind is installed.
#
#   bench/whole_run.sh [REPETITIONS] [SIZES...]     (default 5; 1024 4096 8192)
#
# Also: 500 separate runs on a 64 x 64 sprite, and a 4000 x 3000 photo-like image.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
reps=${1:-5}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1024 4096 8192)

scripts/setup.sh libbenchmark-dev >/dev/null
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALOFIX_BENCH=ON -DHALOFIX_TESTS=ON >/dev/null
cmake --build "$build" --target halofix halofix_floor halofix_make_image halofix_peak_memory -j "$(nproc)" >/dev/null
tool=$build/halofix
floor=$build/bench/halofix_floor
measure=$build/tests/halofix_peak_memory
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

images=()
for size in "${sizes[@]}"; do
    "$build/bench/halofix_make_image" atlas "$size" "$size" "$work/atlas-$size.png"
    images+=("atlas-$size")
done
"$build/bench/halofix_make_image" photo 4000 3000 "$work/photo-4000x3000.png"
images+=("photo-4000x3000")
"$build/bench/halofix_make_image" atlas 64 64 "$work/sprite-64.png"

# One measured run: prints "wall cpu peak_kb".
measure_run() {
    "$measure" "$work/report" "$@" >/dev/null 2>&1 || true
    awk '{print $5, $4, $3}' "$work/report"
}

# Median and spread (min-max) of a column of numbers.
summarise() {
    sort -g | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "%.4f %.4f %.4f\n", m, v[1], v[NR]}'
}

# The median of each repetition's tool / floor ratio: a run of each program, side by side,
# sees much the same load, so this moves less with the machine than the ratio of medians.
paired_ratio() {
    paste -d ' ' <(awk '{print $1}' "$work/tool.txt") <(awk '{print $1}' "$work/floor.txt") |
        awk '{print $1 / $2}' | summarise | awk '{print $1}'
}

# Sets `flag` to the command-line option for operation $1; with "samples", also empties
# the files that the repetitions of tool and floor add their figures to.
begin_op() {
    flag=()
    [ "$1" = premul ] && flag=(-premul)
    if [ "${2:-}" = samples ]; then
        : >"$work/tool.txt"
        : >"$work/floor.txt"
    fi
}

echo "wall x: ratio of the medians; paired x: median of each repetition's ratio"
printf '%-18s %-7s %26s %26s %7s %8s %7s %9s %9s %7s\n' image op "tool wall s (min-max)" "floor wall s (min-max)" \
    "wall x" "paired x" "cpu x" "tool MB" "floor MB" "mem x"
for image in "${images[@]}"; do
    for op in dilate premul; do
        begin_op "$op" samples
        for ((r = 0; r < reps; r++)); do
            measure_run "$tool" "${flag[@]}" "$work/$image.png" "$work/out-tool.png" >>"$work/tool.txt"
            measure_run "$floor" "${flag[@]}" "$work/$image.png" "$work/out-floor.png" >>"$work/floor.txt"
        done
        cmp -s "$work/out-tool.png" "$work/out-floor.png" || echo "warning: outputs differ for $image $op" >&2
        read -r tw tw_min tw_max < <(awk '{print $1}' "$work/tool.txt" | summarise)
        read -r fw fw_min fw_max < <(awk '{print $1}' "$work/floor.txt" | summarise)
        read -r tc _ _ < <(awk '{print $2}' "$work/tool.txt" | summarise)
        read -r fc _ _ < <(awk '{print $2}' "$work/floor.txt" | summarise)
        read -r tm _ _ < <(awk '{print $3}' "$work/tool.txt" | summarise)
        read -r fm _ _ < <(awk '{print $3}' "$work/floor.txt" | summarise)
        pr=$(paired_ratio)
        awk -v i="$image" -v o="$op" -v tw="$tw" -v a="$tw_min" -v b="$tw_max" -v fw="$fw" -v c="$fw_min" \
            -v d="$fw_max" -v pr="$pr" -v tc="$tc" -v fc="$fc" -v tm="$tm" -v fm="$fm" 'BEGIN {
            printf "%-18s %-7s %8.3f (%6.3f-%6.3f) %8.3f (%6.3f-%6.3f) %7.3f %8.3f %7.3f %9.1f %9.1f %7.3f\n",
                i, o, tw, a, b, fw, c, d, tw / fw, pr, tc / fc, tm / 1024, fm / 1024, tm / fm }'
    done
done

# Many small files, as a build pipeline runs them: 500 separate runs of each program per
# repetition, the two taking turns run by run so that the machine's load, which drifts
# over seconds, falls on both alike. Bash's clock needs no extra process.
batch_pair() {
    local n t0 t1 t2 tool_total=0 floor_total=0
    for ((n = 0; n < 500; n++)); do
        t0=$EPOCHREALTIME
        "$tool" "$@" "$work/sprite-64.png" "$work/out-sprite.png" >/dev/null
        t1=$EPOCHREALTIME
        "$floor" "$@" "$work/sprite-64.png" "$work/out-sprite.png" >/dev/null
        t2=$EPOCHREALTIME
        tool_total=$((tool_total + ${t1/[.,]/} - ${t0/[.,]/}))
        floor_total=$((floor_total + ${t2/[.,]/} - ${t1/[.,]/}))
    done
    awk -v t="$tool_total" 'BEGIN {printf "%.4f\n", t / 1e6}' >>"$work/tool.txt"
    awk -v f="$floor_total" 'BEGIN {printf "%.4f\n", f / 1e6}' >>"$work/floor.txt"
}
for op in dilate premul; do
    begin_op "$op" samples
    for ((r = 0; r < reps; r++)); do
        batch_pair "${flag[@]}"
    done
    read -r tw tw_min tw_max < <(summarise <"$work/tool.txt")
    read -r fw fw_min fw_max < <(summarise <"$work/floor.txt")
    pr=$(paired_ratio)
    awk -v o="$op" -v tw="$tw" -v a="$tw_min" -v b="$tw_max" -v fw="$fw" -v c="$fw_min" -v d="$fw_max" -v pr="$pr" 'BEGIN {
        printf "%-18s %-7s %8.3f (%6.3f-%6.3f) %8.3f (%6.3f-%6.3f) %7.3f %8.3f   (500 runs, wall s)\n",
            "500 x sprite-64", o, tw, a, b, fw, c, d, tw / fw, pr }'
done

# Instruction counts do not drift with the machine's load.
if command -v valgrind >/dev/null; then
    echo
    printf '%-18s %-7s %16s %16s %7s\n' image op "tool instr" "floor instr" "ratio"
    count() {
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
            sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
    }
    for image in sprite-64 atlas-"${sizes[0]}"; do
        for op in dilate premul; do
            begin_op "$op"
            ti=$(count "$tool" "${flag[@]}" "$work/$image.png" "$work/out-tool.png")
            fi=$(count "$floor" "${flag[@]}" "$work/$image.png" "$work/out-floor.png")
            awk -v i="$image" -v o="$op" -v t="$ti" -v f="$fi" 'BEGIN {printf "%-18s %-7s %16d %16d %7.4f\n", i, o, t, f, t / f}'
        done
    done
fi
