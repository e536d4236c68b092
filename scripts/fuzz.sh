#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz (the fuzz preset), then runs each one on a copy of its
# seed corpus (fuzz/corpus/<target>/), for a time or for a number of
# executions. Leak checking is off during the run (it would re-run inputs) and
# done once at the end, over the whole corpus the run grew. Fails on the first
# crash, sanitizer report, failed check or leak; the input that caused it is
# kept in build/fuzz/artifacts/<target>/.
#   scripts/fuzz.sh                  every target, FUZZ_SECONDS each (default 60)
#   scripts/fuzz.sh library_fuzzer   one target
#   FUZZ_SECONDS=3600 FUZZ_JOBS=4 scripts/fuzz.sh library_fuzzer   a long run, 4 processes
#   FUZZ_RUNS=10000000 FUZZ_JOBS=4 scripts/fuzz.sh library_fuzzer   until ten million executions
# Targets run side by side, as many at once as the CPUs hold their processes
# (FUZZ_PARALLEL sets the number): each still gets its FUZZ_SECONDS of one
# CPU per process, so a machine with fewer CPUs takes longer, not less care.
# FUZZ_RUNS counts the executions of all processes together; with it,
# FUZZ_SECONDS is a limit only when it is set as well. FUZZ_BUILD_JOBS sets the
# build's parallelism (default: the number of CPUs); FUZZ_BUILD_DIR another
# build directory (default build/fuzz), so that a long run keeps its binaries
# while build/fuzz is rebuilt.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
runs=${FUZZ_RUNS:-}
if [ -n "$runs" ]; then
  seconds=${FUZZ_SECONDS:-0}
else
  seconds=${FUZZ_SECONDS:-60}
fi
jobs=${FUZZ_JOBS:-1}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(decode_fuzzer library_fuzzer recording_fuzzer view_request_fuzzer net_sample_fuzzer)

# A folder that fuzz/ was configured in on its own, before the fuzz preset.
if grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root/fuzz" "$build/CMakeCache.txt" 2>/dev/null; then
  rm -rf "$build"
fi
(cd "$root" && cmake --preset fuzz -B "$build" >/dev/null)
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
cd "$build" # fork mode keeps its files here

# One target: its run on a copy of the seeds, then the leak check. Prints its
# report when it is done; the exit status says whether it passed.
fuzz_target() {
  local t=$1
  local seeds="$root/fuzz/corpus/$t"
  local work="$build/corpus/$t"
  local artifacts="$build/artifacts/$t"
  # A copy, so that what the run adds never lands in the committed seeds.
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  [ -d "$seeds" ] && cp "$seeds"/* "$work"/ 2>/dev/null || true
  local common=(-rss_limit_mb=2048 -max_len=4096 -artifact_prefix="$artifacts/" -print_final_stats=1)
  # No call takes a second of real time; 20 s means a loop that never ends.
  local fuzz_args=("${common[@]}" -timeout=20 -detect_leaks=0 -max_total_time="$seconds")
  local plan
  if [ -n "$runs" ]; then
    plan="$runs executions, $jobs process(es)${FUZZ_SECONDS:+, at most $seconds s}"
    fuzz_args+=(-runs="$runs")
  else
    plan="${seconds} s, $jobs process(es)"
  fi
  # Fork mode: the parent stops at the first crash and fails; -runs counts
  # the executions of all its processes.
  [ "$jobs" -gt 1 ] && fuzz_args+=(-fork="$jobs")
  local start=$SECONDS
  if ! "$build/fuzz/$t" "${fuzz_args[@]}" "$work" >"$build/$t.log" 2>&1; then
    echo "--- $t: $plan"
    echo "$t FAILED; log: $build/$t.log, inputs: $artifacts/"
    grep -E "ERROR|SUMMARY|mismatch|differs|library fuzzer|Test unit written" "$build/$t.log" | head -20 || true
    return 1
  fi
  local elapsed=$((SECONDS - start))
  # Executions: the single process's final count, or the fork parent's last.
  local executed
  executed=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p; s/^#([0-9]+): cov.*/\1/p' "$build/$t.log" |
             tail -1)
  echo "--- $t: $plan"
  grep -E "DONE|^#[0-9]+: cov" "$build/$t.log" | tail -1 || true
  echo "$t: ${executed:-?} executions in ${elapsed} s ($(( ${executed:-0} / (elapsed > 0 ? elapsed : 1) )) per second)"
  # The leak check, once over everything the run kept.
  if ! "$build/fuzz/$t" "${common[@]}" -detect_leaks=1 -runs=0 "$work" >"$build/$t.leaks.log" 2>&1; then
    echo "$t FAILED the leak check; log: $build/$t.leaks.log"
    grep -E "ERROR|SUMMARY|Test unit written" "$build/$t.leaks.log" | head -20 || true
    return 1
  fi
}

# As many targets at once as the CPUs hold: one report per target, whole, in
# the order they finish.
cpus=$(nproc)
parallel=${FUZZ_PARALLEL:-$((cpus / jobs > 0 ? cpus / jobs : 1))}
echo "fuzzing ${#targets[@]} target(s), $parallel at once"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_target "$t" >"$build/$t.report" 2>&1 && cat "$build/$t.report" || { cat "$build/$t.report"; false; } &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
