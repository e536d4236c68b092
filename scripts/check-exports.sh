#!/usr/bin/env bash
# Checks the export table and the imports of a built Quorvandll.dll:
#   - it is a DLL of the expected machine (--machine i386, the default, or
#     x86-64);
#   - exactly the functions that include/Quorvandll.h declares, and nothing
#     else, each exported on i386 as _Name@N with N = 4 bytes per argument
#     (stdcall), on x86-64 as Name;
#   - ordinals 1..count in the byte order (LC_ALL=C) of those names;
#   - no export by ordinal only;
#   - imports from KERNEL32.dll, SETUPAPI.dll and msvcrt.dll only;
#   - with --implib: the import library defines __imp_<export> for every export.
#
# With --cdecl (quorvan.dll, --header include/quorvan.h) the functions are
# those declared with QUORVAN_CALL and every export carries its plain name in
# both machines (on i386 the import library's symbols then take the C
# underscore: __imp__name).
#
# usage: check-exports.sh [--machine i386|x86-64] [--objdump TOOL] [--nm TOOL]
#                         [--header FILE] [--cdecl] [--implib FILE] [--allow-dll NAME]... DLL
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
objdump=i686-w64-mingw32-objdump
nm=i686-w64-mingw32-nm
header="$here/../include/Quorvandll.h"
implib=
machine=i386
cdecl=0
allowed=(KERNEL32.dll SETUPAPI.dll msvcrt.dll)
dll=

while [ $# -gt 0 ]; do
  case "$1" in
    --machine) machine=$2; shift 2 ;;
    --objdump) objdump=$2; shift 2 ;;
    --nm) nm=$2; shift 2 ;;
    --header) header=$2; shift 2 ;;
    --implib) implib=$2; shift 2 ;;
    --cdecl) cdecl=1; shift ;;
    --allow-dll) allowed+=("$2"); shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) dll=$1; shift ;;
  esac
done
[ -n "$dll" ] || { echo "usage: $0 [options] DLL" >&2; exit 2; }
[ -f "$dll" ] || { echo "no such file: $dll" >&2; exit 2; }
case "$machine" in
  i386) format=pei-i386 ;;
  x86-64) format=pei-x86-64 ;;
  *) echo "unknown machine $machine (i386 or x86-64)" >&2; exit 2 ;;
esac

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Expected names from the public header: "QV_API <type> QV_CALL Name(args);",
# or with --cdecl "QUORVAN_API <type> QUORVAN_CALL name(", whose arguments
# may run on over several lines.
if [ "$cdecl" -eq 1 ]; then
  sed -n 's/.*QUORVAN_CALL[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p' "$header" | LC_ALL=C sort > "$tmp/expected"
else
sed -n 's/.*QV_CALL[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(\([^)]*\)).*/\1|\2/p' "$header" |
  while IFS='|' read -r name args; do
    args=$(echo "$args" | tr -d '[:space:]')
    if [ -z "$args" ] || [ "$args" = void ]; then
      n=0
    else
      n=$(( $(echo "$args" | tr -cd ',' | wc -c) + 1 ))
    fi
    if [ "$machine" = i386 ]; then echo "_${name}@$((n * 4))"; else echo "$name"; fi
  done | LC_ALL=C sort > "$tmp/expected"
fi
# Ordinals follow the sorted names.
awk '{ print NR " " $0 }' "$tmp/expected" > "$tmp/expected.ord"
count=$(wc -l < "$tmp/expected")
[ "$count" -gt 0 ] || fail "no exported function found in $header"

"$objdump" -p "$dll" > "$tmp/dump"
grep -q "file format $format\$" "$tmp/dump" ||
  fail "$dll is not a $format image: $(sed -n 's/.*file format //p' "$tmp/dump" | head -n 1)"

base=$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' "$tmp/dump" | head -n 1)
[ -n "$base" ] || { fail "$dll has no export table"; base=1; }

# Name pointer table: "[ index] name", ordinal = index + base.
awk -v base="$base" '
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && /^[[:space:]]*$/ { on = 0 }
  on && match($0, /\[ *[0-9]+\]/) {
    idx = substr($0, RSTART + 1, RLENGTH - 2) + 0
    name = substr($0, RSTART + RLENGTH); gsub(/^[ \t]+|[ \t]+$/, "", name)
    print idx + base " " name
  }' "$tmp/dump" | sort -n > "$tmp/actual.ord"

# Export address table entries: one per ordinal, named or not.
eat=$(awk '
  /^Export Address Table -- Ordinal Base/ { on = 1; next }
  on && /^[[:space:]]*$/ { on = 0 }
  on && /Export RVA|Forwarder RVA/ { n++ }
  END { print n + 0 }' "$tmp/dump")

if ! diff -u "$tmp/expected.ord" "$tmp/actual.ord" > "$tmp/diff"; then
  fail "export names or ordinals differ (- expected, + $dll):"
  sed -n '3,$p' "$tmp/diff" | grep '^[-+]' >&2 || true
fi
[ "$eat" -eq "$count" ] ||
  fail "export address table has $eat entries for $count names (exports by ordinal only, or gaps)"

# Imported DLLs.
sed -n 's/^[[:space:]]*DLL Name: //p' "$tmp/dump" | sort -u > "$tmp/imports"
while read -r imported; do
  ok=0
  for a in "${allowed[@]}"; do
    [ "${imported,,}" = "${a,,}" ] && ok=1
  done
  [ "$ok" -eq 1 ] || fail "$dll imports $imported"
done < "$tmp/imports"

if [ -n "$implib" ]; then
  "$nm" "$implib" 2>/dev/null | awk '$2 == "I" { print $3 }' | sort -u > "$tmp/implib"
  underscore=
  [ "$cdecl" -eq 1 ] && [ "$machine" = i386 ] && underscore=_
  while read -r name; do
    grep -qx "__imp_${underscore}${name}" "$tmp/implib" || fail "$implib lacks __imp_${underscore}${name}"
  done < "$tmp/expected"
fi

if [ "$failures" -gt 0 ]; then
  echo "$dll: $failures problem(s)" >&2
  exit 1
fi
echo "$dll ($machine): $count exports at ordinals 1..$count; imports: $(tr '\n' ' ' < "$tmp/imports")"
