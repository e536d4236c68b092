#!/usr/bin/env bash
# Static analysis of the library (usb_dll/), the simulated platform (simwin/),
# the simulator (sim/), the recording format it replays (recording/) and the
# network library (net/):
# clang-tidy with .clang-tidy and cppcheck with scripts/cppcheck-suppressions.txt,
# on the compile commands of a clang build of its own in build/fuzz/analysis.
# Then checks the layout of every C and C++ source against .clang-format.
# Exits non-zero on any finding.
#   scripts/static-analysis.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/fuzz/analysis"
jobs=$(nproc)
cd "$root"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQUORVAN_TESTS=OFF -DQUORVAN_TOOLS=OFF -DQUORVAN_BENCHMARKS=OFF >/dev/null

# The network library's type code, which idlc generates at build time.
if grep -q '"file": "[^"]*/net/msgs/' "$build/compile_commands.json"; then
  cmake --build "$build" --target quorvan_net_core >/dev/null
fi

# Each source once (the library is compiled into more than one target).
mapfile -t sources < <(grep -o '"file": "[^"]*"' "$build/compile_commands.json" | cut -d'"' -f4 |
  grep -E "^$root/(usb_dll|simwin|sim|recording|net)/" | sort -u)
[ ${#sources[@]} -gt 0 ] || { echo "no sources in $build/compile_commands.json" >&2; exit 1; }

status=0

echo "--- clang-tidy: ${#sources[@]} files"
tidy_log="$build/clang-tidy.log"
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' >"$tidy_log" 2>"$build/clang-tidy.err" ||
  true
if grep -qE "(warning|error):" "$tidy_log" "$build/clang-tidy.err"; then
  grep -hE "(warning|error):" "$tidy_log" "$build/clang-tidy.err" | sort -u
  echo "clang-tidy: findings (full output in $tidy_log)"
  status=1
else
  echo "clang-tidy: clean"
fi

echo "--- cppcheck"
if cppcheck --project="$build/compile_commands.json" --std=c++17 -j "$jobs" --quiet --inline-suppr \
  --enable=warning,style,performance,portability \
  --suppressions-list="$root/scripts/cppcheck-suppressions.txt" \
  -i "$root/build" --error-exitcode=1 \
  --template='{file}:{line}:{column}: {severity}: {message} [{id}]'; then
  echo "cppcheck: clean"
else
  echo "cppcheck: findings"
  status=1
fi

echo "--- layout (.clang-format)"
if "$root/scripts/format.sh"; then
  echo "layout: clean"
else
  status=1
fi
exit $status
