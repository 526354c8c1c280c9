#!/usr/bin/env bash
# Builds a libFuzzer target with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) and fuzzes it for SECONDS (default 120), starting from the generated seed corpus and
# the saved crashes. TARGET is `decode` (decode -> operation -> encode; the default) or
# `png` (the fast PNG decode path against stb_image, aborting on any difference). New
# crashes land in build/fuzz-run/ (build/fuzz-run-png/ for `png`).
#
#   scripts/fuzz.sh [SECONDS] [JOBS] [TARGET]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-120}
jobs=${2:-1}
target=${3:-decode}
case "$target" in
    decode) fuzzer=halofix_fuzzer; run=build/fuzz-run; corpus_flags=(); dictionary=() ;;
    png) fuzzer=halofix_png_fuzzer; run=build/fuzz-run-png; corpus_flags=(--png); dictionary=(-dict=../../fuzz/png.dict) ;;
    *) echo "fuzz: TARGET is decode or png, not $target" >&2; exit 2 ;;
esac
scripts/setup.sh clang libclang-rt-14-dev

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target halofix_make_corpus -j "$(nproc)" >/dev/null
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALOFIX_FUZZ=ON \
    -DHALOFIX_TESTS=OFF >/dev/null
cmake --build build/fuzz --target "$fuzzer" -j "$(nproc)" >/dev/null

mkdir -p "$run/corpus" "$run/artifacts"
build/release/tests/halofix_make_corpus "$run/corpus" "${corpus_flags[@]}"
cp fuzz/regressions/* "$run/corpus/"
cd "$run"
parallel=()
if [ "$jobs" -gt 1 ]; then
    parallel=(-jobs="$jobs" -workers="$jobs")
fi
echo "fuzzing $target for ${seconds}s with $jobs job(s); the log is $run/fuzz.log"
status=0
"../fuzz/fuzz/$fuzzer" -max_len=8192 -timeout=10 -rss_limit_mb=2560 -artifact_prefix=artifacts/ \
    -print_final_stats=1 -max_total_time="$seconds" "${dictionary[@]}" "${parallel[@]}" corpus >fuzz.log 2>&1 ||
    status=$?
grep -h -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|SUMMARY)' \
    fuzz*.log || true
if [ "$status" -ne 0 ] || ls artifacts/crash-* artifacts/leak-* artifacts/oom-* artifacts/timeout-* >/dev/null 2>&1; then
    echo "fuzzing found a problem (status $status): see $run/fuzz.log and $run/artifacts" >&2
    exit 1
fi
