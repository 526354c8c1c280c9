#!/usr/bin/env bash
# Sets up, then builds and runs every test twice: in a release build with warnings as
# errors (with valgrind's memory checker over the hostile files), and in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer; the Debian packages (lintian, then each
# installed, used and purged alone); the WebAssembly build, its npm package and the web
# page in a browser. Then a short fuzzing run of each target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh valgrind
jobs=$(nproc)

passed=0
run_suite() {
    local dir=$1
    shift
    echo "== tests in $dir"
    cmake -S . -B "$dir" -DHALOFIX_TESTS=ON -DHALOFIX_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure | tee "$dir/ctest.log"
    passed=$((passed + $(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest.log")))
}

run_suite build/release -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALOFIX_SANITIZE=ON

scripts/test_packages.sh | tee build/test_packages.log
passed=$((passed + $(sed -n 's/^packages: \([0-9]*\) passed, 0 failed$/\1/p' build/test_packages.log)))

# The WebAssembly build: the npm package's tests on Node, then the web page in Chromium.
scripts/build_wasm.sh
echo "== tests of the npm package (js/)"
(cd js && npm test)
scripts/test_web.sh

scripts/fuzz.sh "${HALOFIX_FUZZ_SECONDS:-120}"
scripts/fuzz.sh "${HALOFIX_FUZZ_SECONDS:-120}" 1 png
echo "tests: $passed passed, 0 failed"
