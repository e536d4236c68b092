#!/usr/bin/env bash
# Plants known bugs in a scratch copy of the tree, one at a time, and shows
# which gate catches each: the Linux test suite without the fault sweep, the
# fault sweep, and the fuzzer of the bug's part (the library fuzzer unless
# FUZZER says otherwise) started from its seed corpus. Proof that
# the gates find what they should; not part of the test command (the fuzzer
# may take minutes per bug).
#   scripts/plant-bugs.sh                     every bug
#   scripts/plant-bugs.sh speedmode-2-attempts  one bug (names: see BUGS below)
#   PLANT_FUZZ_SECONDS=600 PLANT_FUZZ_JOBS=4   the fuzzer's budget per bug (defaults)
#   PLANT_DIR=/tmp/plant                       the scratch copy (default build/plant)
# The copy is taken from the working tree as it stands (tracked and new files);
# the tree itself is never touched.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scratch=${PLANT_DIR:-$root/build/plant}
fuzz_seconds=${PLANT_FUZZ_SECONDS:-600}
fuzz_jobs=${PLANT_FUZZ_JOBS:-4}
build_jobs=${PLANT_BUILD_JOBS:-4}
test_jobs=${PLANT_TEST_JOBS:-6}

# name | file | text in the file | text that replaces it
BUGS=(
  "double-localfree|usb_dll/link/device.cpp|    LocalFree(detail);
    SetupDiDestroyDeviceInfoList(set);
    return g_hDevice|    LocalFree(detail);
    LocalFree(detail);
    SetupDiDestroyDeviceInfoList(set);
    return g_hDevice"
  "double-closehandle|usb_dll/link/device.cpp|        CloseHandle(g_hDevice);
        g_hDevice = nullptr;|        CloseHandle(g_hDevice);
        CloseHandle(g_hDevice);
        g_hDevice = nullptr;"
  "speedmode-2-attempts|usb_dll/settings/speed.cpp|    for (int attempt = 0; attempt < kSettingAttempts; ++attempt) {
        if (!ReadRegisters(kTargetRead, kSpeedRegisters|    for (int attempt = 0; attempt < kSettingAttempts - 1; ++attempt) {
        if (!ReadRegisters(kTargetRead, kSpeedRegisters"
  "setting-4-attempts|usb_dll/settings/transaction.cpp|    for (int attempt = 0; attempt < kSettingAttempts; ++attempt) {
        if (sleeping|    for (int attempt = 0; attempt < kSettingAttempts + 1; ++attempt) {
        if (sleeping"
  "speed-row-byte|usb_dll/settings/register_tables.h|{25, {0x60, 0x0F, 0xEE, 0x39, 0x06}}|{25, {0x60, 0x0F, 0xEE, 0x39, 0x07}}"
  "speed-registers-swapped|usb_dll/settings/register_tables.h|{0x0000, 0x148C, 0x145A, 0x145B, 0x1464}|{0x0000, 0x148C, 0x145B, 0x145A, 0x1464}"
  "recording-trailing-bytes|recording/reader.cpp|    else if (left > 0) what|    else if (left > size) what"
  "queue-full-counted-twice|tools/quorvan/pipeline.cpp|            if (complete && dropped) ++status_.queueFull;|            if (complete && dropped) {
                ++status_.queueFull;
                ++status_.complete;
            }"
  "stream-origin-null|tools/quorvan/view_http.cpp|        if (hasOrigin && !sameOrigin)
            return text(http::status::forbidden, \"the frame stream|        if (hasOrigin && !sameOrigin && origin != \"null\")
            return text(http::status::forbidden, \"the frame stream"
)
# The fuzzer that runs against a bug outside the library ("-": none reaches it).
declare -A FUZZER=([recording-trailing-bytes]=recording_fuzzer [stream-origin-null]=view_request_fuzzer
  [queue-full-counted-twice]=-)

wanted=("$@")
selected() {
  [ ${#wanted[@]} -eq 0 ] && return 0
  local w
  for w in "${wanted[@]}"; do [ "$w" = "$1" ] && return 0; done
  return 1
}

echo "scratch copy: $scratch/src"
rm -rf "$scratch/src"
mkdir -p "$scratch/src"
(cd "$root" && git ls-files -co --exclude-standard -z | xargs -0 tar -cf - 2>/dev/null) | tar -xf - -C "$scratch/src"
src="$scratch/src"
logs="$scratch/logs"
mkdir -p "$logs"

build_all() {
  cmake --preset linux -S "$src" >/dev/null &&
    cmake --build "$src/build/linux" -j "$build_jobs" >"$logs/build.log" 2>&1 &&
    CC=clang CXX=clang++ cmake -S "$src/fuzz" -B "$src/build/fuzz" -G Ninja >/dev/null &&
    cmake --build "$src/build/fuzz" -j "$build_jobs" --target library_fuzzer recording_fuzzer view_request_fuzzer >>"$logs/build.log" 2>&1
}

# Each gate prints "caught", "passed" or the seconds the fuzzer took.
gate_tests() {
  if ctest --test-dir "$src/build/linux" -j "$test_jobs" -E quorvan_fault_sweep >"$logs/$1.tests.log" 2>&1; then
    echo passed
  else
    echo "caught ($(grep -cE '\*\*\*Failed|\(Failed\)' "$logs/$1.tests.log") failed)"
  fi
}

gate_sweep() {
  if ctest --test-dir "$src/build/linux" -j "$test_jobs" -R quorvan_fault_sweep >"$logs/$1.sweep.log" 2>&1; then
    echo passed
  else
    echo caught
  fi
}

gate_fuzz() {
  local seconds=$2 work="$scratch/corpus-$1" artifacts="$scratch/artifacts-$1"
  local fuzzer=${FUZZER[$1]:-library_fuzzer}
  if [ "$fuzzer" = - ]; then
    echo "no fuzzer reaches it"
    return
  fi
  rm -rf "$work" "$artifacts"
  mkdir -p "$work" "$artifacts"
  cp "$src/fuzz/corpus/$fuzzer/"* "$work/"
  local start=$SECONDS
  # Each seed once, on its own: fork mode merges the seeds first and skips
  # one that crashes, so a bug a seed shows would go unseen there.
  if ! (cd "$scratch" && ASAN_OPTIONS=abort_on_error=1 "$src/build/fuzz/$fuzzer" -runs=0 -detect_leaks=0 \
        -rss_limit_mb=2048 -max_len=4096 -artifact_prefix="$artifacts/" "$work" >"$logs/$1.seeds.log" 2>&1); then
    echo "caught by a seed ($fuzzer)"
    return
  fi
  if (cd "$scratch" && ASAN_OPTIONS=abort_on_error=1 "$src/build/fuzz/$fuzzer" -fork="$fuzz_jobs" \
        -max_total_time="$seconds" -timeout=20 -detect_leaks=0 -rss_limit_mb=2048 -max_len=4096 \
        -artifact_prefix="$artifacts/" "$work" >"$logs/$1.fuzz.log" 2>&1); then
    echo "passed (${seconds} s)"
  else
    echo "caught in $((SECONDS - start)) s ($fuzzer)"
  fi
}

echo "building the copy (linux preset, the library, recording and viewer request fuzzers)..."
build_all || { echo "the scratch copy does not build; see $logs/build.log"; exit 1; }

printf '%-26s | %-22s | %-10s | %s\n' "planted bug" "tests without sweep" "sweep" "fuzzer from seeds"
printf '%-26s-+-%-22s-+-%-10s-+-%s\n' "--------------------------" "----------------------" "----------" "------------------------"
if selected none; then
  printf '%-26s | %-22s | %-10s | %s\n' "none (control)" "$(gate_tests none)" "$(gate_sweep none)" \
    "$(gate_fuzz none 30)"
fi

for entry in "${BUGS[@]}"; do
  IFS='|' read -r -d '' name file old new <<<"$entry" || true
  new=${new%$'\n'}
  selected "$name" || continue
  cp "$src/$file" "$scratch/original"
  if ! python3 - "$src/$file" "$old" "$new" <<'EOF'; then
import sys
path, old, new = sys.argv[1:4]
text = open(path).read()
if text.count(old) != 1:
    sys.exit(1)
open(path, "w").write(text.replace(old, new))
EOF
    printf '%-26s | %s\n' "$name" "NOT PLANTED: the text to replace is not in $file (once)"
    continue
  fi
  if build_all; then
    printf '%-26s | %-22s | %-10s | %s\n' "$name" "$(gate_tests "$name")" "$(gate_sweep "$name")" \
      "$(gate_fuzz "$name" "$fuzz_seconds")"
  else
    printf '%-26s | %s\n' "$name" "caught by the build (see $logs/build.log)"
  fi
  cp "$scratch/original" "$src/$file"
done
build_all >/dev/null 2>&1 || true
echo "logs: $logs"
