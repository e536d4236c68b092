#!/usr/bin/env bash
# The DLLs a Windows DLL imports are Windows' own: a build not linked -static would also need mingw's
# libwinpthread-1.dll or libgcc_s_*.dll, which no user has.
#   dll_imports.sh OBJDUMP DLL
set -euo pipefail
imports=$("$1" -p "$2" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$imports" ] || { echo "FAILED: $2 imports nothing: is it a DLL?" >&2; exit 1; }
echo "$2 imports:" $imports
for dll in $imports; do
  case $dll in
    kernel32.dll | msvcrt.dll | ws2_32.dll | iphlpapi.dll | bcrypt.dll | advapi32.dll) ;;
    *) echo "FAILED: $dll is not a Windows system DLL" >&2; exit 1 ;;
  esac
done
