#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each one for a while, printing its executions and coverage. The agent's own log lines
# (standard output) are dropped while fuzzing.
#   scripts/fuzz.sh                 every target, 60 s each
#   scripts/fuzz.sh 600 smbios      one target for 10 minutes
#   FUZZ_JOBS=2 scripts/fuzz.sh     two targets at a time
# Each target grows its own working corpus in build/fuzz/corpus/<target>, seeded from
# fuzz/corpus/<target>; a crash leaves its input in build/fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}
SECONDS_PER_TARGET=${1:-60}
shift || true
JOBS=${FUZZ_JOBS:-1}

all_targets() { sed -n 's/^orbix_fuzzer(\([a-z_0-9]*\).*/\1/p' fuzz/CMakeLists.txt; }
if [ $# -gt 0 ]; then targets=("$@"); else mapfile -t targets < <(all_targets); fi

. "$ROOT/scripts/ccache-env.sh"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE= \
    "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS=-O1 -gline-tables-only" \
    -DORBIX_FUZZ=ON -DORBIX_TESTS=OFF -DORBIX_WERROR=ON >/dev/null
fi
cmake --build "$BUILD" -j "${BUILD_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 corpus=$BUILD/corpus/$1 art=$BUILD/artifacts/$1 dict=()
  mkdir -p "$corpus" "$art"
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=1536 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$art/" "${dict[@]}" "$corpus" "fuzz/corpus/$t" \
    >"$BUILD/fuzz_$t.log" 2>&1
}

summary() {
  local t=$1 rc=$2 log=$BUILD/fuzz_$1.log execs cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -E '^#[0-9]+' "$log" | grep -oE 'cov: [0-9]+ ft: [0-9]+' | tail -1)
  if [ "$rc" -eq 0 ]; then
    printf '%-20s ok       execs %-10s %s\n' "$t" "${execs:-?}" "${cov:-}"
  else
    printf '%-20s FINDING  execs %-10s %s (see %s)\n' "$t" "${execs:-?}" "${cov:-}" "$log"
  fi
}

failed=0
i=0
while [ $i -lt ${#targets[@]} ]; do
  batch=("${targets[@]:i:JOBS}")
  pids=()
  for t in "${batch[@]}"; do run_one "$t" & pids+=($!); done
  for k in "${!batch[@]}"; do
    rc=0
    wait "${pids[$k]}" || rc=$?
    summary "${batch[$k]}" "$rc"
    [ "$rc" -eq 0 ] || failed=1
  done
  i=$((i + JOBS))
done
exit "$failed"
