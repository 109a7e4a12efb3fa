#!/usr/bin/env bash
# The test command: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors), runs every test through ctest.
#   scripts/test.sh              all tests
#   scripts/test.sh -L unit      only one ctest label (extra arguments go to ctest)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build/test}
JOBS=${JOBS:-$(nproc)}

step() { printf '\n== %s\n' "$*"; }

step "dependencies"
scripts/setup-deps.sh

step "configure ($BUILD)"
export CCACHE_DIR=${CCACHE_DIR:-$ROOT/build/ccache}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORBIX_SANITIZE=ON -DORBIX_WERROR=ON >/dev/null

step "build"
start=$(date +%s)
cmake --build "$BUILD" -j "$JOBS"
echo "built in $(( $(date +%s) - start ))s"

step "test"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
set +e
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 300 "$@" 2>&1 | tee "$BUILD/ctest.log"
rc=${PIPESTATUS[0]}
set -e

step "summary"
grep -E '^[0-9]+% tests passed' "$BUILD/ctest.log" || true
passed=$(grep -cE 'Test +#[0-9]+: .* Passed' "$BUILD/ctest.log" || true)
failed=$(grep -cE 'Test +#[0-9]+: .* (\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|Not Run)' "$BUILD/ctest.log" || true)
echo "${passed} passed, ${failed} failed"
exit "$rc"
