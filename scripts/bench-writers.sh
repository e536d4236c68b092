#!/usr/bin/env bash
# Builds writer_bench in Release (build/bench-writers) and runs it twice:
# pinned to one core (taskset -c 0), then to four (taskset -c 0-3). Each run
# ends with the writers' frames per second for each kind and output against
# the sensor's 30, on the clock and per CPU-second. The files go to a scratch
# folder in the build tree. BUILD_JOBS sets the build's jobs (default 4), as for
# scripts/bench.sh and scripts/bench-windows.sh.
#   scripts/bench-writers.sh            both runs
#   scripts/bench-writers.sh K\\+N      only the benchmarks matching a regex
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/bench-writers"
filter=${1:-.}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVAN_BENCHMARKS=ON -DQUORVAN_SANITIZE=OFF \
  -DQUORVAN_TESTS=OFF -DQUORVAN_TOOLS=ON >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-4}" --target writer_bench

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
cd "$build"
# Pinned runs: the writers start one thread per CPU the process may use.
run() {
  local label=$1 cpus=$2 log=$3
  echo
  echo "=== $label (taskset -c $cpus)"
  taskset -c "$cpus" "$build/bench/writer_bench" --benchmark_filter="$filter" --benchmark_color=false | tee "$build/$log"
}
if command -v taskset >/dev/null; then
  run "one core" 0 writers-one.txt
  run "four cores" 0-3 writers-four.txt
else
  echo
  echo "=== all cores (no taskset)"
  "$build/bench/writer_bench" --benchmark_filter="$filter" --benchmark_color=false | tee "$build/writers-all.txt"
fi
