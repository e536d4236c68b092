#!/usr/bin/env bash
# Runs every test: the Linux suite, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, static analysis, short fuzz runs, the Python
# package, the 32-bit and 64-bit Windows DLLs under Wine, and the .NET SDK under
# Mono. Installs the missing Debian packages of the stages it runs.
#   scripts/test.sh            everything
#   scripts/test.sh linux      one stage: linux, asan, tsan, analysis, fuzz, python, windows, windows64, dotnet
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)
# Tests at once: twice the CPUs, at least 4. Most tests mostly wait (streams on
# the real clock, the start of Wine, a browser); the CPU-bound ones (the fault
# sweep's shards) take two slots each (PROCESSORS), so they never hold more
# than the CPUs between them.
test_jobs=$((jobs * 2 > 4 ? jobs * 2 : 4))
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(linux asan tsan analysis fuzz python windows windows64 dotnet)

# Only the packages of the stages that run.
groups=()
for s in "${stages[@]}"; do
  case "$s" in
    linux | asan | python) groups+=(linux) ;;
    tsan) groups+=(linux tsan) ;;
    analysis | fuzz) groups+=(quality) ;;
    windows | windows64) groups+=(linux windows dotnet) ;;
    dotnet) groups+=(linux windows dotnet) ;;
    *) echo "unknown stage: $s" >&2; exit 2 ;;
  esac
done
packages_start=$SECONDS
"$root/scripts/install-deps.sh" "${groups[@]}"
packages_time=$((SECONDS - packages_start))

# The simulated sensor keeps its registers between processes in a state file
# of the user's; no test may share it or touch the user's. Tests that want
# the memory name a file of their own.
export QUORVAN_SIM_STATE=off

passed=0
failed=0
failures=()
summary=()

# CPU seconds (user and system) of the processes this shell has waited for:
# fields 16 and 17 of /proc/$$/stat, in clock ticks. Daemons that leave their
# parent (Wine's server) are not counted.
tick=$(getconf CLK_TCK)
children_cpu() {
  local f
  read -r -a f </proc/$$/stat
  echo $((f[15] + f[16]))
}

run_stage() {
  local name=$1
  shift
  echo
  echo "=== $name"
  local start=$SECONDS cpu result
  cpu=$(children_cpu)
  if "$@"; then
    passed=$((passed + 1))
    result=passed
  else
    failed=$((failed + 1))
    failures+=("$name")
    result=FAILED
  fi
  cpu=$((($(children_cpu) - cpu) / tick))
  echo "=== $name: $result in $((SECONDS - start)) s (CPU $cpu s)"
  summary+=("$(printf '%-10s %-6s %5d s %6d s CPU' "$name" "$result" $((SECONDS - start)) "$cpu")")
}

stage_linux() {
  cmake --preset linux >/dev/null &&
    cmake --build --preset linux -j "$jobs" &&
    ctest --preset linux -j "$test_jobs"
}

stage_asan() {
  cmake --preset asan >/dev/null &&
    cmake --build --preset asan -j "$jobs" &&
    ctest --preset asan -j "$test_jobs"
}

# ThreadSanitizer builds only what it runs: the tests of several sensors and
# threads on the handle API, the simulator's own tests, and the remote handles
# of the network library. Any report of a
# race fails the stage.
# Each program has a time limit, as every ctest entry has: a hang fails the
# stage rather than the whole run.
stage_tsan() {
  cmake --preset tsan >/dev/null &&
    cmake --build --preset tsan -j "$jobs" &&
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" timeout -k 10 600 "$root/build/tsan/tests/handle/quorvan_handle_tests" &&
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" timeout -k 10 600 "$root/build/tsan/tests/sim/quorvan_sim_tests" &&
    { [ ! -x "$root/build/tsan/tests/net/quorvan_net_tests" ] ||
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan-suppressions.txt" \
        timeout -k 10 300 "$root/build/tsan/tests/net/quorvan_net_tests"; }
}

stage_analysis() { "$root/scripts/static-analysis.sh"; }

stage_fuzz() { "$root/scripts/fuzz.sh"; }

# The tool besides the libraries: the network tests' publisher (quorvan publish).
stage_python() {
  local version
  cmake --preset linux >/dev/null &&
    cmake --build --preset linux -j "$jobs" --target Quorvandll_linux quorvan_wheel quorvan_net quorvan &&
    QUORVAN_LIBRARY="$root/build/linux/lib/libQuorvandll.so" /usr/bin/python3 -m pytest -q "$root/tests/python" &&
    version=$(sed -n 's/^project(Quorvan VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt") &&
    bash "$root/tests/python/wheel-test.sh" "$root/build/linux" "$version"
}

stage_windows() {
  cmake --preset windows >/dev/null &&
    cmake --build --preset windows -j "$jobs" &&
    ctest --preset windows -j "$test_jobs"
}

# The SDK zip of the 64-bit build also holds the 32-bit build's x86/ folder,
# so that tree is brought up to date first (nothing to do after the windows
# stage).
stage_windows64() {
  cmake --preset windows >/dev/null &&
    cmake --build --preset windows -j "$jobs" &&
    cmake --preset windows64 >/dev/null &&
    cmake --build --preset windows64 -j "$jobs" &&
    ctest --preset windows64 -j "$test_jobs"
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
    linux | asan | tsan | analysis | fuzz | python | windows | windows64 | dotnet) run_stage "$s" "stage_$s" ;;
    *) echo "unknown stage: $s" >&2; exit 2 ;;
  esac
done

echo
printf '%-17s %5d s\n' packages "$packages_time"
printf '%s\n' "${summary[@]}"
echo "total: $SECONDS s on $jobs CPUs (CPU $(($(children_cpu) / tick)) s)"
[ $failed -eq 0 ] || echo "failed stages: ${failures[*]}"
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
