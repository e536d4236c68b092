#!/usr/bin/env bash
# The .NET binding against C: the same grab loop (bindings/dotnet/bench/) in C (quorvan_grab_bench) and through
# Quorvan.dll under Mono (GrabBench.exe), on the simulated sensor's virtual clock, in frames per CPU-second of
# the process. Each kind runs ROUNDS times (BENCH_ROUNDS, default 5), C and .NET in turns, for BENCH_SECONDS of
# CPU time each (default 2); the report gives the medians and their ratio against the goal of 0.9x.
#   scripts/bench-dotnet.sh              K+N and H of the handle API, GetImageKN and GetImageH of the 21
#   scripts/bench-dotnet.sh kn h         only those kinds
# The build is the linux preset's (BUILD_DIR to use another tree of the same layout; BUILD_JOBS, default 4).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/linux}
rounds=${BENCH_ROUNDS:-5}
seconds=${BENCH_SECONDS:-2}
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(kn h dll-kn dll-h)

if [ -z "${BUILD_DIR:-}" ]; then
  (cd "$root" && cmake --preset linux >/dev/null && cmake --build --preset linux -j "${BUILD_JOBS:-4}" \
    --target quorvan_dotnet_bench >/dev/null)
fi
[ -x "$build/dotnet/quorvan_grab_bench" ] && [ -f "$build/dotnet/GrabBench.exe" ] ||
  { echo "no quorvan_grab_bench or GrabBench.exe in $build/dotnet (mcs and mono needed)" >&2; exit 1; }

# One CPU, the first this process may use, so that the runs neither migrate nor depend on which are free.
pin=()
if command -v taskset >/dev/null; then
  cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))' 2>/dev/null || echo 0)
  pin=(taskset -c "$cpu")
fi
export LD_LIBRARY_PATH="$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" QUORVAN_SIM_STATE=off QUORVAN_SIM_CLOCK=virtual
unset QUORVAN_SIM_FAULTS QUORVAN_SIM_SENSORS

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); $(mono --version | head -1)"
echo "frames per CPU-second, medians of $rounds rounds of ${seconds} s, virtual clock, ${pin[*]:-unpinned}"
printf '  %-8s %12s %12s %8s %8s\n' kind C .NET ratio goal
for kind in "${kinds[@]}"; do
  c=() net=()
  for ((i = 0; i < rounds; i++)); do
    c+=("$("${pin[@]}" "$build/dotnet/quorvan_grab_bench" "$kind" "$seconds" | awk '$5 == 0 { print $4 }')")
    net+=("$("${pin[@]}" mono "$build/dotnet/GrabBench.exe" "$kind" "$seconds" | awk '$5 == 0 { print $4 }')")
  done
  mc=$(printf '%s\n' "${c[@]}" | median)
  mn=$(printf '%s\n' "${net[@]}" | median)
  awk -v k="$kind" -v c="$mc" -v n="$mn" 'BEGIN {
    r = n / c; printf "  %-8s %12.0f %12.0f %7.2fx %7.1fx %s  (+%.1f us a frame)\n", k, c, n, r, 0.9,
      (r >= 0.9 ? "ok" : "MISSED"), 1e6 / n - 1e6 / c }'
done
