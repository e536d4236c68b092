#!/usr/bin/env bash
# Checks the layout of the tree's C and C++ sources against .clang-format (and
# usb_dll/.clang-format), or applies it.
#   scripts/format.sh              list the files that differ; exit 1 if any
#   scripts/format.sh --apply      rewrite them in place
#   scripts/format.sh [--apply] FILE...   only those files
# CLANG_FORMAT names another clang-format (default: clang-format, Debian's
# package of the same name; scripts/install-deps.sh quality).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
tool=${CLANG_FORMAT:-clang-format}
apply=0
if [ "${1:-}" = "--apply" ]; then
  apply=1
  shift
fi
command -v "$tool" >/dev/null || { echo "$tool not found: scripts/install-deps.sh quality" >&2; exit 2; }

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
fi

if [ $apply -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r "$tool" -i --style=file
  exit 0
fi

differ=0
for f in "${files[@]}"; do
  if ! "$tool" --style=file "$f" | cmp -s "$f" -; then
    echo "$f"
    differ=$((differ + 1))
  fi
done
if [ $differ -gt 0 ]; then
  echo "$differ file(s) differ from .clang-format: scripts/format.sh --apply" >&2
  exit 1
fi
echo "format: clean (${#files[@]} files)"
