#!/usr/bin/env bash
# Builds writer_bench in Release (build/bench-writers) and runs it twice:
# pinned to one core, then to four. Each run ends with the writers' frames per
# second for each kind and output against the sensor's 30, on the clock and
# per CPU-second. The files go to a scratch folder in the build tree.
# BUILD_JOBS sets the build's jobs (default 4), as for scripts/bench.sh and
# scripts/bench-windows.sh. The cores are the first ones this shell may use
# (BENCH_CPU and BENCH_CPUS choose others, in taskset's terms).
#   scripts/bench-writers.sh            both runs
#   scripts/bench-writers.sh K\\+N      only the benchmarks matching a regex
#   scripts/bench-writers.sh --against REV [regex]
#       the same benchmark of the tree and of the commit REV, built side by
#       side (REV's source from git archive, in build/bench-writers-REV), run
#       in turns on one core for BENCH_ROUNDS rounds (default 5) of 3
#       repetitions each; prints the median frames per CPU-second of each and
#       their ratio, tree against REV. Turns, so that both see the same load.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/bench-writers"
against=
if [ "${1:-}" = --against ]; then
  against=${2:?--against needs a commit}
  shift 2
fi
filter=${1:-.}

# Builds writer_bench of the source tree $1 in $2.
build_bench() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVAN_BENCHMARKS=ON -DQUORVAN_SANITIZE=OFF \
    -DQUORVAN_TESTS=OFF -DQUORVAN_TOOLS=ON >/dev/null
  cmake --build "$2" -j "${BUILD_JOBS:-4}" --target writer_bench
}
build_bench "$root" "$build"

# The CPUs this shell may use, in order; a benchmark pinned to the last CPU
# fails where a container allows only some.
mapfile -t allowed < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
one=${BENCH_CPU:-${allowed[0]}}
four=${BENCH_CPUS:-$(IFS=,; echo "${allowed[*]:0:4}")}

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
cd "$build"

if [ -n "$against" ]; then
  command -v taskset >/dev/null || { echo "--against needs taskset" >&2; exit 2; }
  rev=$(git -C "$root" rev-parse --short "$against")
  base="$root/build/bench-writers-$rev"
  if [ ! -x "$base/build/bench/writer_bench" ]; then
    rm -rf "$base/src"
    mkdir -p "$base/src"
    git -C "$root" archive "$rev" | tar -x -C "$base/src"
    build_bench "$base/src" "$base/build"
  fi
  log="$build/writers-against-$rev.txt"
  : >"$log"
  echo "tree against $rev, one core (taskset -c $one), ${BENCH_ROUNDS:-5} rounds in turns"
  for round in $(seq "${BENCH_ROUNDS:-5}"); do
    for side in tree "$rev"; do
      bench="$build/bench/writer_bench"
      [ "$side" = tree ] || bench="$base/build/bench/writer_bench"
      # The summary's lines: name, clock fps, "fps", x30, CPU fps, ...
      taskset -c "$one" "$bench" --benchmark_filter="$filter" --benchmark_color=false --benchmark_repetitions=3 \
        --benchmark_min_time=0.5 2>/dev/null | awk -v side="$side" -v round="$round" \
        '/^  writers\//{print round, side, $1, $2, $5}' | tee -a "$log"
    done
  done
  python3 - "$log" "$rev" <<'EOF'
import collections, statistics, sys
cpu = collections.defaultdict(list)
clock = collections.defaultdict(list)
for line in open(sys.argv[1]):
    _, side, name, on_clock, per_cpu = line.split()
    cpu[name, side].append(float(per_cpu))
    clock[name, side].append(float(on_clock))
rev = sys.argv[2]
print(f"\nmedian frames per CPU-second (on the clock in brackets), tree against {rev}")
print(f"  {'':24} {rev:>16} {'tree':>16} {'ratio':>7}")
for name in sorted({n for n, _ in cpu}):
    if not cpu[name, rev] or not cpu[name, "tree"]:
        continue
    b, t = statistics.median(cpu[name, rev]), statistics.median(cpu[name, "tree"])
    bc, tc = statistics.median(clock[name, rev]), statistics.median(clock[name, "tree"])
    print(f"  {name:24} {b:7.1f} ({bc:6.1f}) {t:7.1f} ({tc:6.1f}) {t / b:6.2f}x")
EOF
  exit 0
fi

# Pinned runs: the writers start one thread per CPU the process may use.
run() {
  local label=$1 cpus=$2 log=$3
  echo
  echo "=== $label (taskset -c $cpus)"
  taskset -c "$cpus" "$build/bench/writer_bench" --benchmark_filter="$filter" --benchmark_color=false | tee "$build/$log"
}
if command -v taskset >/dev/null; then
  run "one core" "$one" writers-one.txt
  run "four cores" "$four" writers-four.txt
else
  echo
  echo "=== all cores (no taskset)"
  "$build/bench/writer_bench" --benchmark_filter="$filter" --benchmark_color=false | tee "$build/writers-all.txt"
fi
