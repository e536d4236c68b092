#!/usr/bin/env bash
# A Windows dds_smoke under Wine and the Linux build of the same program: a ping from Windows answered on
# Linux, and one from Linux answered on Windows.
#   cross.sh WINE WINDOWS_PROGRAM LINUX_PROGRAM
# Exits 77 (skipped) when the Linux program is not built: cmake --build --preset linux.
set -uo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 WINE WINDOWS_PROGRAM LINUX_PROGRAM" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ ! -x "$3" ]; then
  echo "SKIPPED: no Linux build of the program at $3 (build the linux preset first)"
  exit 77
fi
bash "$here/pair.sh" --runner "$1" windows "$2" linux "$3" &&
  bash "$here/pair.sh" --runner "$1" linux "$3" windows "$2"
