#!/usr/bin/env bash
# Builds quorvan_decode_bench in the Windows presets and runs it under Wine:
# the decoders of the build users get against memcpy in the same process, as
# ratios (docs/benchmarks.md).
#   scripts/bench-windows.sh                 every Windows preset in CMakePresets.json
#   scripts/bench-windows.sh windows         one preset
# Arguments for the program go in BENCH_ARGS (for example "--rounds 301");
# BUILD_JOBS sets the build's parallel jobs (default: all CPUs); WINE the Wine
# loader (default: wine, which runs both bitnesses).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${BUILD_JOBS:-$(nproc)}
presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  mapfile -t presets < <(grep -oE '"name": *"windows[0-9]*"' CMakePresets.json | cut -d'"' -f4 | sort -u)
fi

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(wine --version 2>/dev/null || echo 'no wine')"
# One CPU throughout, so the runs do not migrate between cores.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(($(nproc) - 1))")

for preset in "${presets[@]}"; do
  build="$root/build/$preset"
  echo
  echo "--- $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target quorvan_decode_bench >/dev/null
  # shellcheck disable=SC2086
  WINEDEBUG=-all WINEPREFIX="$build/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml=" \
    "${pin[@]}" "${WINE:-wine}" "$build/bin/quorvan_decode_bench.exe" ${BENCH_ARGS:-} | tee "$build/decode-bench.txt"
done
