#!/usr/bin/env bash
# Makes the build's Wine prefix ($WINEPREFIX) before any test under Wine
# starts. Usage: scripts/wine-prefix.sh WINE
#
# Making a prefix is the one start of Wine that has failed here now and then
# on a loaded machine, and it leaves a half-made prefix in which every later
# start fails ("could not load kernel32.dll"). So a failed attempt is shown,
# its prefix removed and the prefix made once more.
set -u
wine=$1
: "${WINEPREFIX:?WINEPREFIX names the prefix to make}"
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
for attempt in 1 2; do
  if "$wine" wineboot --init; then
    exit 0
  fi
  echo "wine-prefix: making $WINEPREFIX failed (attempt $attempt)" >&2
  "$wineserver" -k 2>/dev/null
  sleep 1
  rm -rf "$WINEPREFIX"
done
exit 1
