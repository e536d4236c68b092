#!/usr/bin/env bash
# Builds writer_bench in Release (build/bench-writers) and runs it twice: on
# the whole machine, then pinned to one core (taskset -c 0). Each run ends
# with the writers' frames per second for each kind and output against the
# sensor's 30. The files go to a scratch folder in the build tree.
#   scripts/bench-writers.sh            both runs
#   scripts/bench-writers.sh K\\+N      only the benchmarks matching a regex
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/bench-writers"
filter=${1:-.}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVAN_BENCHMARKS=ON -DQUORVAN_SANITIZE=OFF \
  -DQUORVAN_TESTS=OFF -DQUORVAN_TOOLS=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target writer_bench

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
cd "$build"
echo
echo "=== all cores"
"$build/bench/writer_bench" --benchmark_filter="$filter" --benchmark_color=false | tee "$build/writers-all.txt"
if command -v taskset >/dev/null; then
  echo
  echo "=== one core (taskset -c 0)"
  taskset -c 0 "$build/bench/writer_bench" --benchmark_filter="$filter" --benchmark_color=false |
    tee "$build/writers-one.txt"
fi
