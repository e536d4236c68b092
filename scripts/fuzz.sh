#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz (the fuzz preset), then runs each one for a bounded
# time on a copy of its seed corpus (fuzz/corpus/<target>/). Fails on the first
# crash, sanitizer report or failed check; the input that caused it is kept in
# build/fuzz/artifacts/<target>/.
#   scripts/fuzz.sh                  every target, FUZZ_SECONDS each (default 60)
#   scripts/fuzz.sh library_fuzzer   one target
#   FUZZ_SECONDS=3600 FUZZ_JOBS=8 scripts/fuzz.sh library_fuzzer   a long run
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(decode_fuzzer library_fuzzer recording_fuzzer view_request_fuzzer)

# A folder that fuzz/ was configured in on its own, before the fuzz preset.
if grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root/fuzz" "$build/CMakeCache.txt" 2>/dev/null; then
  rm -rf "$build"
fi
(cd "$root" && cmake --preset fuzz >/dev/null)
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
cd "$build" # fork mode keeps its files here
for t in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/$t"
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  # A copy, so that what the run adds never lands in the committed seeds.
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  [ -d "$seeds" ] && cp "$seeds"/* "$work"/ 2>/dev/null || true
  echo "--- $t: ${seconds} s"
  fuzz_args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096
             -artifact_prefix="$artifacts/" -print_final_stats=1)
  # Fork mode: the parent stops at the first crash and fails.
  [ "$jobs" -gt 1 ] && fuzz_args+=(-fork="$jobs")
  if ! "$build/fuzz/$t" "${fuzz_args[@]}" "$work" >"$build/$t.log" 2>&1; then
    echo "$t FAILED; log: $build/$t.log, inputs: $artifacts/"
    grep -E "ERROR|SUMMARY|mismatch|library fuzzer:|Test unit written" "$build/$t.log" | head -20 || true
    status=1
    continue
  fi
  grep -E "^stat::number_of_executed_units|^Done|cov: " "$build/$t.log" | tail -2
done
exit $status
