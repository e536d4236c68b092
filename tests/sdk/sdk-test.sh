#!/usr/bin/env bash
# Checks of the SDK as a user receives it.
#
#   sdk-test.sh example EXE [RUNNER]   runs the example on the simulated sensor
#   sdk-test.sh install  [options]     installs into a scratch prefix, checks the
#                                      tree, builds the example against it, runs it
#   sdk-test.sh package  [options]     makes the package with cpack, checks its entries
#
# options: --build DIR --work DIR --platform linux|windows --version X.Y.Z
#          [--tool] [--dotnet] [--dds (the network library, and on Windows DDS)] [--cc CC] [--cflags "FLAGS"] [--runner WINE] [--objdump TOOL] [--nm TOOL]
#          [--llvm-nm TOOL] [--lld-link TOOL] [--python PY] [--cmake CMAKE] [--cpack CPACK]
#          [--arch x86|x64]          Windows: the bitness this build installs (default x86)
#          [--package-arches "x86 x64"] [--package-system NAME]
#                                    Windows: the bitnesses the package holds, and
#                                    the system part of its name (win32, ...)
#          [--package-cc ARCH=CC]... Windows: builds the example from the package's
#                                    folder ARCH with CC and runs it
#          [--package-toolchain ARCH=FILE]...
#                                    Windows: and the consumers, with that toolchain
#          [--toolchain FILE] [--pkg-config TOOL]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
header="$root/include/Quorvandll.h"

# The simulated sensor is set up here alone, whatever the caller exported.
for v in "${!QUORVAN_SIM_@}"; do unset "$v"; done
# ... and it remembers nothing between the runs (nor touches the user's state).
export QUORVAN_SIM_STATE=off

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The ramp scene decodes to K = 100 + 8*col + row and N = 2*((col + 2*row) % 128):
# centre (row 60, col 80) 800, range 100..1491, mean N 127.56.
ramp_frame_line='centre depth 800, depth 100..1491, mean intensity 127.56'

# run_example EXE RUNNER: the example on the ramp scene, then with no sensor
# and with a corrupt frame; each must end as documented.
run_example() {
  local exe=$1 runner=${2:-} out rc
  local -a run=("$exe")
  [ -n "$runner" ] && run=("$runner" "$exe")

  rc=0
  out=$(QUORVAN_SIM_SCENE=ramp QUORVAN_SIM_CLOCK=virtual "${run[@]}" 3 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || fail "$exe exited with $rc on the simulated sensor: $out"
  grep -q '^library version: 01\.00\.0E' <<<"$out" || fail "$exe printed no version 01.00.0E: $out"
  grep -Eq '^serial number: [0-9A-F]{6}' <<<"$out" || fail "$exe printed no serial number: $out"
  grep -q '^speed mode: 20 frames/s' <<<"$out" || fail "$exe printed no speed mode: $out"
  for f in 0 1 2; do
    grep -q "^frame $f: $ramp_frame_line" <<<"$out" || fail "$exe: frame $f is not the ramp: $out"
  done
  grep -q '^closed' <<<"$out" || fail "$exe did not close the sensor: $out"

  rc=0
  out=$(QUORVAN_SIM_FAULTS=absent "${run[@]}" 2>&1) || rc=$?
  [ "$rc" -eq 1 ] || fail "$exe exited with $rc without a sensor: $out"
  grep -q 'cannot open the sensor: InitImageDriver returned 2 (no sensor found)' <<<"$out" ||
    fail "$exe did not say that no sensor was found: $out"

  rc=0
  out=$(QUORVAN_SIM_CLOCK=virtual QUORVAN_SIM_FAULTS=untag=7 "${run[@]}" 2>&1) || rc=$?
  [ "$rc" -eq 1 ] || fail "$exe exited with $rc on a corrupt frame: $out"
  grep -q 'frame 0: GetImageKN returned 3 (corrupt frame)' <<<"$out" ||
    fail "$exe did not report the corrupt frame: $out"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
if [ "$cmd" = example ]; then
  [ $# -ge 1 ] || { echo "usage: $0 example EXE [RUNNER]" >&2; exit 2; }
  run_example "$1" "${2:-}"
  [ "$failures" -eq 0 ] || exit 1
  echo "example: all checks passed"
  exit 0
fi

build='' work='' platform='' version='' tool=0 dotnet=0 dds=0 cc='' cflags='' runner='' objdump='' nm='' llvm_nm='' lld_link=''
python=/usr/bin/python3
cmake_cmd=cmake cpack_cmd=cpack toolchain='' pkg_config=pkg-config
arch=x86 package_arches='' package_system=''
declare -A package_cc=() package_toolchain=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --platform) platform=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --tool) tool=1; shift ;;
    --dotnet) dotnet=1; shift ;;
    --dds) dds=1; shift ;;
    --cc) cc=$2; shift 2 ;;
    --cflags) cflags=$2; shift 2 ;;
    --runner) runner=$2; shift 2 ;;
    --objdump) objdump=$2; shift 2 ;;
    --nm) nm=$2; shift 2 ;;
    --llvm-nm) llvm_nm=$2; shift 2 ;;
    --lld-link) lld_link=$2; shift 2 ;;
    --python) python=$2; shift 2 ;;
    --cmake) cmake_cmd=$2; shift 2 ;;
    --cpack) cpack_cmd=$2; shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    --package-arches) package_arches=$2; shift 2 ;;
    --package-system) package_system=$2; shift 2 ;;
    --package-cc) package_cc[${2%%=*}]=${2#*=}; shift 2 ;;
    --package-toolchain) package_toolchain[${2%%=*}]=${2#*=}; shift 2 ;;
    --toolchain) toolchain=$2; shift 2 ;;
    --pkg-config) pkg_config=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ] || [ -z "$work" ] || [ -z "$version" ]; then
  echo "need --build, --work and --version" >&2
  exit 2
fi
# The PE machine of a bitness's folder, as check-exports.sh and implib.py name it.
machine_of() { if [ "$1" = x64 ]; then echo x86-64; else echo i386; fi; }
case "$arch" in x86 | x64) ;; *) echo "unknown --arch $arch" >&2; exit 2 ;; esac
arches=$arch # what the tree under test holds
[ "$cmd" = package ] && [ -n "$package_arches" ] && arches=$package_arches

# The files a user receives, nothing more: a folder per bitness, one header,
# the example and the guide.
expected_files() {
  if [ "$platform" = windows ]; then
    for a in $arches; do
      printf '%s\n' "$a/bin/Quorvandll.dll" "$a/simulated/Quorvandll.dll" "$a/lib/libQuorvandll.dll.a" \
        "$a/lib/Quorvandll.lib" "$a/bin/quorvan.dll" "$a/simulated/quorvan.dll" "$a/lib/libquorvan.dll.a" \
        "$a/lib/quorvan.lib"
      [ "$tool" -eq 1 ] && echo "$a/bin/quorvan.exe"
      # The network library beside each quorvan.dll, and the DDS library beside it.
      [ "$dds" -eq 1 ] && printf '%s\n' "$a/bin/quorvan_net.dll" "$a/bin/ddsc.dll" "$a/simulated/quorvan_net.dll" \
        "$a/simulated/ddsc.dll"
    done
    printf '%s\n' include/Quorvandll.h include/quorvan.h examples/capture_stats.c examples/multi_sensor.c \
      examples/hotplug_watch.c docs/windows-sdk.md docs/recording.md
    [ "$tool" -eq 1 ] && printf '%s\n' docs/view.md docs/view.png
    [ "$dds" -eq 1 ] && echo docs/cyclonedds-LICENSE.txt
    [ "$dotnet" -eq 1 ] && printf '%s\n' dotnet/Quorvan.dll dotnet/Quorvan.xml dotnet/ListAndGrab.exe \
      dotnet/examples/ListAndGrab/Program.cs docs/dotnet.md
  else
    printf '%s\n' include/Quorvandll.h include/quorvan.h include/qsim_c.h lib/libQuorvandll.so lib/libQuorvandll.so.1 \
      "lib/libQuorvandll.so.$version" lib/libquorvan.so lib/libquorvan.so.1 "lib/libquorvan.so.$version"
    [ "$tool" -eq 1 ] && echo bin/quorvan
    [ "$dds" -eq 1 ] && echo lib/libquorvan_net.so
  fi
  printf '%s\n' lib/cmake/Quorvandll/QuorvandllConfig.cmake lib/cmake/Quorvandll/QuorvandllConfigVersion.cmake
  if [ "$platform" = windows ]; then
    for a in $arches; do printf '%s\n' "$a/lib/pkgconfig/quorvandll.pc" "$a/lib/pkgconfig/quorvan.pc"; done
  else
    printf '%s\n' lib/pkgconfig/quorvandll.pc lib/pkgconfig/quorvan.pc
  fi
  return 0
}

compare_lists() { # WHAT ACTUAL-FILE
  expected_files | LC_ALL=C sort > "$work/expected.txt"
  if ! diff -u "$work/expected.txt" "$2" > "$work/diff.txt"; then
    fail "$1 differs (- expected, + actual):"
    sed -n '3,$p' "$work/diff.txt" | grep '^[-+]' >&2 || true
  fi
}

# run_consumers PREFIX [NAME]: projects outside this tree find the installed
# SDK, build and run: one through find_package (a C and a C++ program), one
# through pkg-config. On Windows with the mingw toolchain of the bitness $arch
# (its compiler $cc), run under Wine beside that bitness's simulated-sensor
# DLL. NAME keeps the work folders of one call apart from another's.
run_consumers() {
  local prefix=$1 dir="$work/consumer${2:+-$2}" rc out
  local -a configure=("$cmake_cmd" -S "$here/consumer" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release)
  local -a run=()
  if [ "$platform" = windows ]; then
    # The toolchain confines package searches to the mingw root; the package is named directly.
    configure+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQuorvandll_DIR="$prefix/lib/cmake/Quorvandll")
    run=("$runner")
  else
    configure+=(-DCMAKE_PREFIX_PATH="$prefix")
  fi
  [ -n "$cflags" ] && configure+=(-DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags")
  if ! "${configure[@]}" > "$dir-configure.log" 2>&1; then
    fail "find_package(Quorvandll) consumer does not configure: $(tail -20 "$dir-configure.log")"
    return
  fi
  [ "$(cat "$dir/found-version.txt")" = "$version" ] || fail "find_package found version $(cat "$dir/found-version.txt")"
  if ! "$cmake_cmd" --build "$dir" > "$dir-build.log" 2>&1; then
    fail "find_package(Quorvandll) consumer does not build: $(tail -20 "$dir-build.log")"
    return
  fi
  local exe
  for exe in consumer_c consumer_cxx consumer_handle; do
    [ "$platform" = windows ] && exe=$exe.exe
    rc=0
    out=$(QUORVAN_SIM_CLOCK=virtual "${run[@]}" "$dir/$exe" 2>&1) || rc=$?
    [ "$rc" -eq 0 ] || fail "find_package consumer $exe exited with $rc: $out"
  done

  # pkg-config, with nothing but the installed tree's .pc file on its path.
  local flags pcdir="$dir-pkg-config"
  mkdir -p "$pcdir"
  # On Windows each bitness's folder has its own .pc file.
  local pclib="$prefix/lib/pkgconfig"
  [ "$platform" = windows ] && pclib="$prefix/$arch/lib/pkgconfig"
  if ! flags=$(PKG_CONFIG_LIBDIR="$pclib" PKG_CONFIG_PATH='' "$pkg_config" --cflags --libs quorvandll); then
    fail "pkg-config does not know quorvandll in $prefix"
    return
  fi
  [ "$(PKG_CONFIG_LIBDIR="$pclib" "$pkg_config" --modversion quorvandll)" = "$version" ] ||
    fail "pkg-config reports another version than $version"
  local -a env_run=(env)
  exe="$pcdir/consumer_c"
  if [ "$platform" = windows ]; then
    exe=$exe.exe
    cp "$prefix/$arch/simulated/Quorvandll.dll" "$pcdir/"
    env_run=("$runner")
  else
    env_run=(env LD_LIBRARY_PATH="$prefix/lib")
  fi
  # shellcheck disable=SC2086 # pkg-config prints words
  if "$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror $cflags "$here/consumer/consumer.c" $flags -o "$exe"; then
    rc=0
    out=$(QUORVAN_SIM_CLOCK=virtual "${env_run[@]}" "$exe" 2>&1) || rc=$?
    [ "$rc" -eq 0 ] || fail "pkg-config consumer exited with $rc: $out"
  else
    fail "the pkg-config consumer does not build with: $flags"
  fi

  # The handle API's pkg-config file.
  if ! flags=$(PKG_CONFIG_LIBDIR="$pclib" PKG_CONFIG_PATH='' "$pkg_config" --cflags --libs quorvan); then
    fail "pkg-config does not know quorvan in $prefix"
    return
  fi
  [ "$(PKG_CONFIG_LIBDIR="$pclib" "$pkg_config" --modversion quorvan)" = "$version" ] ||
    fail "pkg-config reports another version of quorvan than $version"
  exe="$pcdir/consumer_handle"
  if [ "$platform" = windows ]; then
    exe=$exe.exe
    cp "$prefix/$arch/simulated/quorvan.dll" "$pcdir/"
  fi
  # shellcheck disable=SC2086 # pkg-config prints words
  if "$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror $cflags "$here/consumer/consumer_handle.c" $flags -o "$exe"; then
    rc=0
    out=$(QUORVAN_SIM_CLOCK=virtual "${env_run[@]}" "$exe" 2>&1) || rc=$?
    [ "$rc" -eq 0 ] || fail "pkg-config consumer of quorvan exited with $rc: $out"
  else
    fail "the pkg-config consumer of quorvan does not build with: $flags"
  fi
}

# run_multi_sensor EXE RUNNER: the handle API's example on three simulated
# sensors, on the real clock (one virtual clock shared by three threads
# would let one thread's pauses run out another's time): each one streams,
# every sensor closed.
run_multi_sensor() {
  local exe=$1 runner=${2:-} out rc i
  local -a run=("$exe")
  [ -n "$runner" ] && run=("$runner" "$exe")
  rc=0
  out=$(QUORVAN_SIM_SENSORS=3 "${run[@]}" 1 2>&1) || rc=$?
  out=${out//$'\r'/} # Wine's console ends its lines with CR LF
  [ "$rc" -eq 0 ] || fail "$exe exited with $rc on the simulated sensors: $out"
  grep -q '^sensors: 3$' <<<"$out" || fail "$exe did not list three sensors: $out"
  for i in 0 1 2; do
    grep -Eq "^sensor $i [0-9A-F]{6}: [0-9]+ frames, [0-9.]+ frames/s, 0 failed" <<<"$out" ||
      fail "$exe: sensor $i did not stream: $out"
  done
  grep -q '^closed 3 of 3$' <<<"$out" || fail "$exe did not close every sensor: $out"
}

# run_hotplug_watch EXE: the hot-plug example while the second of three
# simulated sensors is unplugged from 1 s to 2 s: it says so, and that it
# came back.
run_hotplug_watch() {
  local exe=$1 out rc
  rc=0
  out=$(QUORVAN_SIM_SENSORS=3 QUORVAN_SIM_FAULTS=sensor1:absent@1-2 "$exe" 3 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || fail "$exe exited with $rc: $out"
  grep -q '^3 sensors present$' <<<"$out" || fail "$exe did not list three sensors: $out"
  grep -Eq '^left +[0-9A-F]{6}  ' <<<"$out" || fail "$exe did not print the removal: $out"
  grep -Eq '^arrived +[0-9A-F]{6}  ' <<<"$out" || fail "$exe did not print the arrival: $out"
}

# The tool of a bitness folder in a folder of its own beside that folder's
# simulated-sensor DLLs, as a user sets it up: `list` and --sensor load the
# quorvan.dll beside it.
run_tool_sensors() {
  local tree=$1 dir=$2 runner=${3:-} out rc
  mkdir -p "$dir"
  cp "$tree/bin/quorvan.exe" "$tree/simulated/Quorvandll.dll" "$tree/simulated/quorvan.dll" "$dir/"
  local -a run=("$dir/quorvan.exe")
  [ -n "$runner" ] && run=("$runner" "$dir/quorvan.exe")
  rc=0
  out=$(cd "$dir" && QUORVAN_SIM_SENSORS=3 "${run[@]}" list 2>&1) || rc=$?
  out=${out//$'\r'/}
  [ "$rc" -eq 0 ] && [ "$(grep -Ec '^[0-2] +[0-9A-F]{6} +yes' <<<"$out")" -eq 3 ] ||
    fail "$tree/bin/quorvan.exe list (exit $rc) did not show three simulated sensors: $out"
  rc=0
  out=$(cd "$dir" && QUORVAN_SIM_SENSORS=3 "${run[@]}" --sensor 2 info 2>&1) || rc=$?
  out=${out//$'\r'/}
  [ "$rc" -eq 0 ] && grep -q '^serial number *3C4D5E$' <<<"$out" ||
    fail "$tree/bin/quorvan.exe --sensor 2 info (exit $rc) did not drive sensor 2: $out"
}

rm -rf "$work"
mkdir -p "$work"

case "$cmd" in
install)
  prefix="$work/prefix"
  "$cmake_cmd" --install "$build" --prefix "$prefix" > "$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; exit 1; }
  (cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) > "$work/actual.txt"
  compare_lists "install tree $prefix" "$work/actual.txt"
  cmp -s "$prefix/include/Quorvandll.h" "$header" || fail "installed header differs from $header"
  cmp -s "$prefix/include/quorvan.h" "$root/include/quorvan.h" || fail "installed quorvan.h differs"

  if [ "$platform" = windows ]; then
    machine=$(machine_of "$arch")
    tree="$prefix/$arch"
    for dll in bin/Quorvandll.dll simulated/Quorvandll.dll; do
      bash "$root/scripts/check-exports.sh" --machine "$machine" --objdump "$objdump" --nm "$nm" \
        --implib "$tree/lib/libQuorvandll.dll.a" "$tree/$dll" || fail "exports of $arch/$dll"
    done
    for dll in bin/quorvan.dll simulated/quorvan.dll; do
      bash "$root/scripts/check-exports.sh" --cdecl --header "$root/include/quorvan.h" --machine "$machine" \
        --objdump "$objdump" --nm "$nm" --implib "$tree/lib/libquorvan.dll.a" "$tree/$dll" || fail "exports of $arch/$dll"
    done
    # The handle API's example against each of its import libraries, beside the
    # simulated-sensor quorvan.dll.
    for implib in libquorvan.dll.a quorvan.lib; do
      dir="$work/run-$implib"
      mkdir -p "$dir"
      "$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror -I"$prefix/include" \
        "$prefix/examples/multi_sensor.c" "$tree/lib/$implib" -o "$dir/multi_sensor.exe" ||
        { fail "the handle API's example does not build against $arch/lib/$implib"; continue; }
      "$objdump" -p "$dir/multi_sensor.exe" | grep 'DLL Name: quorvan.dll' > /dev/null ||
        fail "the example built against $implib does not import quorvan.dll"
      cp "$tree/simulated/quorvan.dll" "$dir/"
      run_multi_sensor "$dir/multi_sensor.exe" "$runner"
    done
    "$python" "$root/scripts/implib.py" check "$tree/lib/Quorvandll.lib" "$header" "$machine" ||
      fail "$arch/lib/Quorvandll.lib"
    "$llvm_nm" "$tree/lib/Quorvandll.lib" > "$work/lib-symbols.txt"
    while read -r name; do
      for symbol in "$name" "__imp_$name"; do
        grep -Eq "^[0-9a-f]* T ${symbol}\$" "$work/lib-symbols.txt" || fail "Quorvandll.lib does not define $symbol"
      done
    done < <("$python" "$root/scripts/implib.py" names "$header" "$machine")

    # The example as a user builds it, once per import library, run beside the
    # simulated-sensor DLL; beside the real DLL it finds no sensor.
    for implib in libQuorvandll.dll.a Quorvandll.lib; do
      dir="$work/run-$implib"
      mkdir -p "$dir"
      "$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror -I"$prefix/include" \
        "$prefix/examples/capture_stats.c" "$tree/lib/$implib" -o "$dir/capture_stats.exe" ||
        { fail "the example does not build against $arch/lib/$implib"; continue; }
      "$objdump" -p "$dir/capture_stats.exe" | grep 'DLL Name: Quorvandll.dll' > /dev/null ||
        fail "the example built against $implib does not import Quorvandll.dll"
      cp "$tree/simulated/Quorvandll.dll" "$dir/"
      run_example "$dir/capture_stats.exe" "$runner"
    done
    # MSVC's way of reading Quorvandll.lib, through lld-link: a program without
    # a C runtime, so only the import libraries decide what it imports.
    if [ -n "$lld_link" ]; then
      dir="$work/run-lld-link"
      mkdir -p "$dir"
      lld_machine=(/machine:x86 /safeseh:no)
      [ "$arch" = x64 ] && lld_machine=(/machine:x64)
      if "$cc" -std=c99 -O2 -ffreestanding -fno-asynchronous-unwind-tables -Wall -Wextra -Werror \
           -I"$prefix/include" -c "$here/msvc_link.c" -o "$dir/msvc_link.obj" &&
         "$lld_link" /nologo /entry:entry /subsystem:console /nodefaultlib "${lld_machine[@]}" \
           /out:"$dir/msvc_link.exe" "$dir/msvc_link.obj" "$tree/lib/Quorvandll.lib" \
           "$("$cc" -print-file-name=libkernel32.a)"; then
        cp "$tree/simulated/Quorvandll.dll" "$dir/"
        rc=0
        out=$(QUORVAN_SIM_SCENE=ramp QUORVAN_SIM_CLOCK=virtual "$runner" "$dir/msvc_link.exe" 2>&1) || rc=$?
        [ "$rc" -eq 0 ] || fail "linked by lld-link against Quorvandll.lib, the program exited with $rc: ${out:0:400}"
      else
        fail "lld-link could not link against $arch/lib/Quorvandll.lib"
      fi
    else
      echo "note: no lld-link, Quorvandll.lib not linked the MSVC way"
    fi

    dir="$work/run-real"
    mkdir -p "$dir"
    cp "$work/run-libQuorvandll.dll.a/capture_stats.exe" "$tree/bin/Quorvandll.dll" "$dir/" 2>/dev/null || true
    if [ -f "$dir/capture_stats.exe" ]; then
      rc=0
      out=$("$runner" "$dir/capture_stats.exe" 2>&1) || rc=$?
      { [ "$rc" -eq 1 ] && grep -q 'cannot open the sensor' <<<"$out"; } ||
        fail "beside the real DLL and without a sensor the example exited with $rc: $out"
    fi
  else
    dir="$work/run"
    mkdir -p "$dir"
    # shellcheck disable=SC2086 # the flags are words
    "$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror $cflags -I"$prefix/include" \
      "$root/examples/capture_stats.c" -L"$prefix/lib" -lQuorvandll -o "$dir/capture_stats" ||
      fail "the example does not build against the installed library"
    [ -x "$dir/capture_stats" ] && LD_LIBRARY_PATH="$prefix/lib" run_example "$dir/capture_stats"
    # shellcheck disable=SC2086 # the flags are words
    "$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror $cflags -I"$prefix/include" \
      "$root/examples/multi_sensor.c" -L"$prefix/lib" -lquorvan -lpthread -o "$dir/multi_sensor" ||
      fail "the handle API's example does not build against the installed library"
    [ -x "$dir/multi_sensor" ] && LD_LIBRARY_PATH="$prefix/lib" run_multi_sensor "$dir/multi_sensor"
    # shellcheck disable=SC2086 # the flags are words
    "$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror $cflags -I"$prefix/include" \
      "$root/examples/hotplug_watch.c" -L"$prefix/lib" -lquorvan -o "$dir/hotplug_watch" ||
      fail "the hot-plug example does not build against the installed library"
    [ -x "$dir/hotplug_watch" ] && LD_LIBRARY_PATH="$prefix/lib" run_hotplug_watch "$dir/hotplug_watch"
  fi
  run_consumers "$prefix"
  ;;
package)
  if [ "$platform" = windows ]; then generator=ZIP ext=zip; else generator=TGZ ext=tar.gz; fi
  "$cpack_cmd" -G "$generator" --config "$build/CPackConfig.cmake" -B "$work" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; exit 1; }
  if [ "$platform" = windows ]; then system=${package_system:-win32}; else system=linux; fi
  name="Quorvan-SDK-$version-$system"
  package="$work/$name.$ext"
  [ -f "$package" ] || { fail "cpack made no $package"; exit 1; }
  (cd "$work" && "$cmake_cmd" -E tar tf "$package") > "$work/entries.txt"
  grep -v "^$name/" "$work/entries.txt" | sed 's/^/  /' > "$work/outside.txt" || true
  [ -s "$work/outside.txt" ] && fail "entries outside $name/: $(cat "$work/outside.txt")"
  grep -v '/$' "$work/entries.txt" | sed -n "s|^$name/||p" | LC_ALL=C sort > "$work/actual.txt"
  compare_lists "$package" "$work/actual.txt"
  if [ "$platform" = windows ]; then
    # Each folder holds the binaries of its bitness, with their export tables.
    (cd "$work" && "$cmake_cmd" -E tar xf "$package")
    for a in $arches; do
      machine=$(machine_of "$a")
      tree="$work/$name/$a"
      for dll in bin/Quorvandll.dll simulated/Quorvandll.dll; do
        [ -f "$tree/$dll" ] || continue
        bash "$root/scripts/check-exports.sh" --machine "$machine" --objdump "$objdump" --nm "$nm" \
          --implib "$tree/lib/libQuorvandll.dll.a" "$tree/$dll" > /dev/null || fail "$package: exports of $a/$dll"
      done
      for dll in bin/quorvan.dll simulated/quorvan.dll; do
        [ -f "$tree/$dll" ] || continue
        bash "$root/scripts/check-exports.sh" --cdecl --header "$root/include/quorvan.h" --machine "$machine" \
          --objdump "$objdump" --nm "$nm" --implib "$tree/lib/libquorvan.dll.a" "$tree/$dll" > /dev/null ||
          fail "$package: exports of $a/$dll"
      done
      format="file format pei-$([ "$a" = x64 ] && echo x86-64 || echo i386)"
      for dll in bin/quorvan_net.dll bin/ddsc.dll simulated/quorvan_net.dll simulated/ddsc.dll; do
        [ -f "$tree/$dll" ] || continue
        "$objdump" -f "$tree/$dll" | grep -q "$format" || fail "$package: $a/$dll is not of its folder's bitness"
      done
      if [ -f "$tree/bin/quorvan.exe" ]; then
        "$objdump" -f "$tree/bin/quorvan.exe" | grep -q "$format" ||
          fail "$package: $a/bin/quorvan.exe is not of its folder's bitness"
        [ -n "$runner" ] && run_tool_sensors "$tree" "$work/tool-$a" "$runner"
      fi
      [ -f "$tree/lib/Quorvandll.lib" ] &&
        { "$python" "$root/scripts/implib.py" check "$tree/lib/Quorvandll.lib" "$header" "$machine" > /dev/null ||
          fail "$package: $a/lib/Quorvandll.lib"; }
      # The example of the zip, built against the one header and this
      # folder's import library, run beside this folder's simulated-sensor DLL.
      if [ -n "${package_cc[$a]:-}" ] && [ -f "$tree/lib/libQuorvandll.dll.a" ]; then
        dir="$work/run-$a"
        mkdir -p "$dir"
        if "${package_cc[$a]}" -std=c99 -pedantic-errors -Wall -Wextra -Werror -I"$work/$name/include" \
             "$work/$name/examples/capture_stats.c" "$tree/lib/libQuorvandll.dll.a" -o "$dir/capture_stats.exe"; then
          cp "$tree/simulated/Quorvandll.dll" "$dir/"
          run_example "$dir/capture_stats.exe" "$runner"
        else
          fail "$package: the example does not build against $a/"
        fi
        if "${package_cc[$a]}" -std=c99 -pedantic-errors -Wall -Wextra -Werror -I"$work/$name/include" \
             "$work/$name/examples/multi_sensor.c" "$tree/lib/libquorvan.dll.a" -o "$dir/multi_sensor.exe"; then
          cp "$tree/simulated/quorvan.dll" "$dir/"
          run_multi_sensor "$dir/multi_sensor.exe" "$runner"
        else
          fail "$package: the handle API's example does not build against $a/"
        fi
        # The one CMake package at the top picks this bitness's folder.
        if [ -n "${package_toolchain[$a]:-}" ]; then
          arch=$a cc=${package_cc[$a]} toolchain=${package_toolchain[$a]} run_consumers "$work/$name" "$a"
        fi
      fi
    done
  fi
  ;;
*)
  echo "usage: $0 example|install|package ..." >&2
  exit 2
  ;;
esac

if [ "$failures" -gt 0 ]; then
  echo "$cmd: $failures problem(s)" >&2
  exit 1
fi
echo "$cmd: all checks passed"
