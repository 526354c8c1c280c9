#!/usr/bin/env bash
# Sets up, builds the benchmarks in release mode and runs the operations benchmark.
# Arguments go to Google Benchmark, e.g. --benchmark_filter='size:4096'.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh libbenchmark-dev
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DHALOFIX_BENCH=ON -DHALOFIX_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
build/bench/bench/halofix_ops_bench "$@"
