#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Usage: scripts/install-deps.sh [group...]   (default all)
#   linux     the Linux build, its tests and the Python package
#   quality   static analysis and fuzzing (with linux)
#   tsan      the ThreadSanitizer runtime (with linux)
#   windows   the mingw-w64 build and Wine
#   dotnet    Mono's C# compiler and runtime, for the .NET assembly and its tests
#   all       every group
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(all)

linux_packages=(cmake ninja-build g++ googletest libbenchmark-dev libstb-dev libcli11-dev nlohmann-json3-dev zlib1g-dev
                doxygen pkg-config python3 python3-numpy python3-pytest python3-pytest-timeout python3-venv libfaketime python3-pip python3-setuptools
                python3-wheel python3-open3d python3-opencv cyclonedds-dev cyclonedds-tools iproute2)
# The viewer's web server (Boost.Beast, header-only) and its browser tests.
view_packages=(libboost-dev chromium chromium-driver python3-selenium)
tsan_packages=(libtsan2)
quality_packages=(clang clang-tidy clang-format cppcheck libclang-rt-14-dev valgrind)
# cyclonedds-tools: the host's idlc makes the DDS type code of the Windows builds too (cmake/QuorvanDDS.cmake,
# which builds the library itself from the release in the shared vendor folder).
windows_packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine32:i386 wine64
                  llvm lld python3 pkg-config cyclonedds-tools)
# mcs compiles against Mono's 4.5 profile; the tests read zip files and XML.
dotnet_packages=(mono-mcs mono-runtime libmono-system-core4.0-cil libmono-system-xml4.0-cil
                 libmono-system-xml-linq4.0-cil libmono-system-io-compression4.0-cil
                 libmono-system-io-compression-filesystem4.0-cil)

wanted=()
for group in "${groups[@]}"; do
  case "$group" in
    linux) wanted+=("${linux_packages[@]}" "${view_packages[@]}") ;;
    quality) wanted+=("${linux_packages[@]}" "${view_packages[@]}" "${quality_packages[@]}") ;;
    tsan) wanted+=("${linux_packages[@]}" "${tsan_packages[@]}") ;;
    windows) wanted+=("${windows_packages[@]}" "${view_packages[@]}") ;;
    dotnet) wanted+=("${dotnet_packages[@]}") ;;
    all) wanted+=("${linux_packages[@]}" "${view_packages[@]}" "${quality_packages[@]}" "${tsan_packages[@]}"
                  "${windows_packages[@]}" "${dotnet_packages[@]}") ;;
    *) echo "usage: $0 [linux|quality|tsan|windows|dotnet|all]..." >&2; exit 2 ;;
  esac
done

missing=()
declare -A seen=()
for p in "${wanted[@]}"; do
  [ -n "${seen[$p]:-}" ] && continue
  seen[$p]=1
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages and not root: run as root or install them: ${missing[*]}" >&2
  exit 1
fi
for p in "${missing[@]}"; do
  if [[ "$p" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
done
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
