#!/usr/bin/env bash
# The test command: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors), runs every test through ctest, then the
# ThreadSanitizer stage, the system stage (the package on a booted Debian) and the Windows stage
# (cross-built, tested under Wine).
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
. "$ROOT/scripts/ccache-env.sh"
# Line tables are enough for sanitizer reports and keep compiling and linking quick.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1" \
  -DORBIX_SANITIZE=ON -DORBIX_WERROR=ON >/dev/null

step "build"
start=$(date +%s)
cmake --build "$BUILD" -j "$JOBS"
echo "built in $(( $(date +%s) - start ))s"

step "test"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
set +e
# A selection that matches no test is an error, not a pass.
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 300 --no-tests=error "$@" 2>&1 | tee "$BUILD/ctest.log"
rc=${PIPESTATUS[0]}
set -e

step "summary"
grep -E '^[0-9]+% tests passed' "$BUILD/ctest.log" || true
# One line per stage: passed, failed and skipped (a test that skips is listed, never silently dropped).
counts() {  # log
  local p f k
  p=$(grep -cE 'Test +#[0-9]+: .* Passed' "$1" || true)
  f=$(grep -cE 'Test +#[0-9]+: .*(\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|Not Run)' "$1" || true)
  k=$(grep -cE 'Test +#[0-9]+: .*\*\*\*Skipped' "$1" || true)
  echo "${p} passed, ${f} failed, ${k} skipped"
  grep -E '^\s+[0-9]+ - .* \(Skipped\)$' "$1" | sed 's/^\s*/  skipped: /' || true
}
counts "$BUILD/ctest.log"

# Extra stages after the main run, skipped when ctest arguments select part of it:
# the thread-heavy tests under ThreadSanitizer (about four minutes on two cores; ORBIX_TSAN_STAGE=0
# skips it), and, when asked with ORBIX_FUZZ_STAGE=1, a libFuzzer smoke of every fuzz target with
# clang (the main run already replays each target's corpus and mutants under the sanitizers).
extra_summary() {  # label, log
  echo "$1: $(counts "$2")"
}
if [ $# -eq 0 ] && [ "${ORBIX_TSAN_STAGE:-1}" = 1 ]; then
  TSAN_BUILD=${TSAN_BUILD_DIR:-$ROOT/build/tsan}
  step "tsan: configure and build ($TSAN_BUILD)"
  start=$(date +%s)
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE= "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1" \
    -DORBIX_TSAN=ON -DORBIX_WERROR=ON -UORBIX_TSAN_TESTS >/dev/null
  mapfile -t tsan_targets < <(sed -n 's/^ORBIX_TSAN_TESTS:STRING=//p' "$TSAN_BUILD/CMakeCache.txt" | tr ';' '\n' | sed 's|/.*||; s/^/test_/' | sort -u)
  cmake --build "$TSAN_BUILD" -j "$JOBS" --target "${tsan_targets[@]}"
  echo "built in $(( $(date +%s) - start ))s"
  step "tsan: test"
  set +e
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp} \
    ctest --test-dir "$TSAN_BUILD" -L tsan -j "$JOBS" --output-on-failure --timeout 300 --no-tests=error 2>&1 | tee "$TSAN_BUILD/ctest.log"
  trc=${PIPESTATUS[0]}
  set -e
  extra_summary tsan "$TSAN_BUILD/ctest.log"
  [ "$trc" -eq 0 ] || rc=$trc
fi
# The system stage (ORBIX_SYSTEM_STAGE=0 skips it): the Debian package on a booted Debian with
# systemd in a container, install to purge (scripts/system-test.sh; needs root).
if [ $# -eq 0 ] && [ "${ORBIX_SYSTEM_STAGE:-1}" = 1 ]; then
  step "system: the package on a booted Debian"
  JOBS=$JOBS scripts/system-test.sh || rc=1
elif [ $# -eq 0 ]; then
  echo "system: skipped (ORBIX_SYSTEM_STAGE=0)"
fi
# The Windows stage (ORBIX_WINDOWS_STAGE=0 skips it): the MinGW-w64 cross-build, every test
# program run under Wine, and the Windows programs end to end against this build's development
# cloud (scripts/test-windows.sh).
if [ $# -eq 0 ] && [ "${ORBIX_WINDOWS_STAGE:-1}" = 1 ]; then
  JOBS=$JOBS LINUX_BUILD_DIR=$BUILD scripts/test-windows.sh || rc=1
fi
if [ $# -eq 0 ] && [ "${ORBIX_FUZZ_STAGE:-0}" = 1 ]; then
  FUZZ_BUILD=${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}
  step "fuzz smoke: configure and build ($FUZZ_BUILD)"
  start=$(date +%s)
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE= \
    "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS=-O1 -gline-tables-only" \
    -DORBIX_FUZZ=ON -DORBIX_TESTS=OFF -DORBIX_WERROR=ON >/dev/null
  cmake --build "$FUZZ_BUILD" -j "$JOBS" --target fuzz_all
  echo "built in $(( $(date +%s) - start ))s"
  step "fuzz smoke: run"
  set +e
  ctest --test-dir "$FUZZ_BUILD" -L fuzz -j "$JOBS" --output-on-failure --no-tests=error 2>&1 | tee "$FUZZ_BUILD/ctest.log"
  frc=${PIPESTATUS[0]}
  set -e
  extra_summary fuzz "$FUZZ_BUILD/ctest.log"
  [ "$frc" -eq 0 ] || rc=$frc
fi
exit "$rc"
