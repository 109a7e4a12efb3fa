#!/usr/bin/env bash
# Builds the release build with the benchmarks and prints one table: each figure beside a floor
# measured in the same run, and their ratio.
#   scripts/bench.sh                 every benchmark
#   scripts/bench.sh srp pipe        only these programs (bench/<name>_bench.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build/release}
export CCACHE_DIR=${CCACHE_DIR:-$ROOT/build/ccache}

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
for p in "${programs[@]}"; do
  echo "== bench_$p (details in $BUILD/bench/bench_$p.log)"
  if ! "$BUILD/bench/bench_$p" --benchmark_color=false >"$BUILD/bench/bench_$p.log" 2>&1; then
    echo "   bench_$p failed; see its log" >&2
  fi
  sed -n 's/^.*ROW|//p' "$BUILD/bench/bench_$p.log" >>"$rows"
done

echo
{
  echo "figure|ours|floor|ratio|target"
  echo "------|----|-----|-----|------"
  cat "$rows"
} | column -t -s '|'
