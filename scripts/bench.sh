#!/usr/bin/env bash
# Builds the benchmarks in Release (build/bench) and runs them; the program
# prints the usual table and then each figure as a ratio against its limit,
# measured in the same run (medians of BENCH_REPETITIONS runs, default 5).
#   scripts/bench.sh                  everything
#   scripts/bench.sh decode           only benchmarks matching a regex
# Extra Google Benchmark flags go in BENCH_ARGS; BUILD_JOBS sets the build's
# parallel jobs (default: all CPUs; on a shared machine, e.g. BUILD_JOBS=4).
# Then quorvan_filters_bench, each depth filter against a memcpy of a K frame,
# quorvan_decode_bench, the decoders against memcpy in the plain program
# the Windows builds also run (scripts/bench-windows.sh), and
# quorvan_multi_sensor_bench, one, two and four simulated sensors at 30 frames
# a second (BENCH_SENSOR_SECONDS per run, default 5), and quorvan_replug_bench,
# the times from an unplug to the first "unplugged" answer and from the
# return to the first frame.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/bench"
filter=${1:-.}
repetitions=${BENCH_REPETITIONS:-5}
jobs=${BUILD_JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVAN_BENCHMARKS=ON -DQUORVAN_SANITIZE=OFF \
  -DQUORVAN_TESTS=OFF -DQUORVAN_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quorvan_bench quorvan_filters_bench quorvan_decode_bench quorvan_multi_sensor_bench quorvan_replug_bench

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
# One CPU throughout, so the runs do not migrate between cores.
# The last CPU this process may run on (nproc counts them, but under a
# taskset or a cgroup they need not be 0..n-1); BENCH_CPU picks another.
pin=()
if command -v taskset >/dev/null; then
  cpu=${BENCH_CPU:-$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))' 2>/dev/null || echo $(($(nproc) - 1)))}
  pin=(taskset -c "$cpu")
  echo "pinned to CPU $cpu"
fi
# shellcheck disable=SC2086
"${pin[@]}" "$build/bench/quorvan_bench" --benchmark_filter="$filter" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 --benchmark_color=false ${BENCH_ARGS:-} |
  tee "$build/bench.txt"
echo
# The depth filters against a memcpy of a K frame, with the same flags.
# shellcheck disable=SC2086
"${pin[@]}" "$build/bench/quorvan_filters_bench" --benchmark_filter="$filter" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 --benchmark_color=false ${BENCH_ARGS:-} |
  tee -a "$build/bench.txt"
echo
"${pin[@]}" "$build/bench/quorvan_decode_bench" | tee -a "$build/bench.txt"
echo
# Several sensors stream on the real clock from a thread each, on every CPU.
"$build/bench/quorvan_multi_sensor_bench" "${BENCH_SENSOR_SECONDS:-5}" | tee -a "$build/bench.txt"
echo
# A sensor unplugged and plugged back under a handle that follows it, on the real clock.
QUORVAN_SIM_STATE=off "$build/bench/quorvan_replug_bench" | tee -a "$build/bench.txt"
