#!/usr/bin/env bash
# Runs every test: the Linux suite, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, static analysis, short fuzz runs, the Python
# package, the 32-bit and 64-bit Windows DLLs under Wine, and the .NET SDK under
# Mono. Installs the missing Debian packages of the stages it runs.
#   scripts/test.sh            everything
#   scripts/test.sh linux      one stage: linux, asan, analysis, fuzz, python, windows, windows64, dotnet
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(linux asan analysis fuzz python windows windows64 dotnet)

# Only the packages of the stages that run.
groups=()
for s in "${stages[@]}"; do
  case "$s" in
    linux | asan | python) groups+=(linux) ;;
    analysis | fuzz) groups+=(quality) ;;
    windows | windows64) groups+=(linux windows dotnet) ;;
    dotnet) groups+=(linux windows dotnet) ;;
    *) echo "unknown stage: $s" >&2; exit 2 ;;
  esac
done
"$root/scripts/install-deps.sh" "${groups[@]}"

# The simulated sensor keeps its registers between processes in a state file
# of the user's; no test may share it or touch the user's. Tests that want
# the memory name a file of their own.
export QUORVAN_SIM_STATE=off

passed=0
failed=0
failures=()

run_stage() {
  local name=$1
  shift
  echo
  echo "=== $name"
  local start=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    echo "=== $name: passed in $((SECONDS - start)) s"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== $name: FAILED after $((SECONDS - start)) s"
  fi
}

stage_linux() {
  cmake --preset linux >/dev/null &&
    cmake --build --preset linux -j "$jobs" &&
    ctest --preset linux -j "$jobs"
}

stage_asan() {
  cmake --preset asan >/dev/null &&
    cmake --build --preset asan -j "$jobs" &&
    ctest --preset asan -j "$jobs"
}

stage_analysis() { "$root/scripts/static-analysis.sh"; }

stage_fuzz() { "$root/scripts/fuzz.sh"; }

stage_python() {
  local version
  cmake --preset linux >/dev/null &&
    cmake --build --preset linux -j "$jobs" --target Quorvandll_linux quorvan_wheel &&
    QUORVAN_LIBRARY="$root/build/linux/lib/libQuorvandll.so" /usr/bin/python3 -m pytest -q "$root/tests/python" &&
    version=$(sed -n 's/^project(Quorvan VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt") &&
    bash "$root/tests/python/wheel-test.sh" "$root/build/linux" "$version"
}

stage_windows() {
  cmake --preset windows >/dev/null &&
    cmake --build --preset windows -j "$jobs" &&
    ctest --preset windows
}

# The SDK zip of the 64-bit build also holds the 32-bit build's x86/ folder,
# so that tree is brought up to date first (nothing to do after the windows
# stage).
stage_windows64() {
  cmake --preset windows >/dev/null &&
    cmake --build --preset windows -j "$jobs" &&
    cmake --preset windows64 >/dev/null &&
    cmake --build --preset windows64 -j "$jobs" &&
    ctest --preset windows64
}

# The .NET assembly under Mono: its tests against the Linux libraries and the
# simulated sensors (linux tree), then the declarations against both Windows
# DLLs' export tables and the NuGet package (windows64 tree, configured after
# the Linux build, whose library the package holds).
stage_dotnet() {
  cmake --preset linux >/dev/null &&
    cmake --build --preset linux -j "$jobs" --target quorvan_dotnet_all &&
    ctest --preset linux -L dotnet &&
    cmake --preset windows >/dev/null &&
    cmake --build --preset windows -j "$jobs" --target quorvan_dotnet_all &&
    cmake --preset windows64 >/dev/null &&
    cmake --build --preset windows64 -j "$jobs" --target quorvan_dotnet_all &&
    ctest --preset windows64 -L dotnet
}

for s in "${stages[@]}"; do
  case "$s" in
    linux | asan | analysis | fuzz | python | windows | windows64 | dotnet) run_stage "$s" "stage_$s" ;;
    *) echo "unknown stage: $s" >&2; exit 2 ;;
  esac
done

echo
[ $failed -eq 0 ] || echo "failed stages: ${failures[*]}"
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
