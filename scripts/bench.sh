#!/usr/bin/env bash
# Builds the release build with the benchmarks and prints one table: each figure beside a floor
# measured in the same run, their ratio, and whether the figure meets its target; the last line
# counts the misses. Exits non-zero when a benchmark program fails.
#   scripts/bench.sh                 every benchmark
#   scripts/bench.sh srp pipe        only these programs (bench/<name>_bench.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build/release}
. "$ROOT/scripts/ccache-env.sh"

scripts/setup-deps.sh >/dev/null
echo "== configure and build ($BUILD)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBIX_BENCH=ON -DORBIX_TESTS=OFF >/dev/null
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  programs=($(ls bench/*_bench.cpp | sed 's|bench/\(.*\)_bench.cpp|\1|'))
fi
cmake --build "$BUILD" -j "$(nproc)" --target orbix-agent $(printf 'bench_%s ' "${programs[@]}") | tail -1

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
failed=()
for p in "${programs[@]}"; do
  echo "== bench_$p (details in $BUILD/bench/bench_$p.log)"
  log=$BUILD/bench/bench_$p.log
  if "$BUILD/bench/bench_$p" --benchmark_color=false >"$log" 2>&1; then
    sed -n 's/^.*ROW|//p' "$log" >>"$rows"
  else
    # A failed program's figures cannot be trusted: its rows say so, and so does a row of its own
    # when it printed none.
    rc=$?
    failed+=("bench_$p")
    grep -E '^benchmark failed: ' "$log" | sed 's/^/   /' >&2 || true
    echo "   bench_$p failed (exit $rc); see its log" >&2
    if grep -q 'ROW|' "$log"; then
      sed -n 's/^.*ROW|//p' "$log" | awk -F'|' -v OFS='|' '{ $6 = "FAILED"; print }' >>"$rows"
    else
      echo "bench_$p|-|-|-|-|FAILED" >>"$rows"
    fi
  fi
done

echo
{
  echo "figure|ours|floor|ratio|target|meets target"
  echo "------|----|-----|-----|------|------------"
  cat "$rows"
} | column -t -s '|'
echo
# A miss is reported, not fatal (these machines are noisy); a failed program is.
misses=$(awk -F'|' '$6 == "NO"' "$rows" | wc -l)
targets=$(awk -F'|' '$6 == "yes" || $6 == "NO"' "$rows" | wc -l)
echo "${misses} of ${targets} targets missed, ${#failed[@]} programs failed${failed:+ (${failed[*]})}"
[ ${#failed[@]} -eq 0 ]
