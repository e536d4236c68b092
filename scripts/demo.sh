#!/usr/bin/env bash
# First run: installs what the build needs, builds the quorvan tool (the
# `linux` preset, on the built-in simulated sensor), shows the sensor's state
# and captures a few frames of the simulated room into ./captures/kn and
# ./captures/h (a second run replaces the first one's captures).
#   scripts/demo.sh [FOLDER]      FOLDER: where the pictures go (default ./captures)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-captures}
case "$out" in
  /*) ;;
  *) out="$PWD/$out" ;;
esac

if [ "$(id -u)" -eq 0 ] || ! command -v sudo >/dev/null; then
  "$root/scripts/install-deps.sh" linux
else
  "$root/scripts/install-deps.sh" linux 2>/dev/null || sudo "$root/scripts/install-deps.sh" linux
fi

echo "== building the tool (build/linux)"
(cd "$root" && cmake --preset linux -DQUORVAN_TOOLS=ON >/dev/null && cmake --build --preset linux --target quorvan)
tool="$root/build/linux/bin/quorvan"
# A simulated sensor as it powers on, whatever earlier runs set on the one
# that keeps its registers in the user's state file (quorvan sim --help).
export QUORVAN_SIM_STATE=off

echo
echo "== quorvan info"
"$tool" info
echo
echo "== quorvan capture --frames 5 --kind kn --out $out/kn --overwrite"
"$tool" --scene room capture --frames 5 --kind kn --out "$out/kn" --overwrite
echo
echo "== quorvan capture --frames 5 --kind h --out $out/h --overwrite"
"$tool" --scene room capture --frames 5 --kind h --out "$out/h" --overwrite

echo
echo "Pictures in $out:"
echo "  kn/k_0000.png ... k_0004.png   depth (K) in false colour, scale in cm"
echo "  kn/n_0000.png ... n_0004.png   intensity (N), grey"
echo "  h/h_0000.png ... h_0004.png    H image, grey"
echo "  */*_raw16.png                  the samples themselves, lossless 16-bit grey PNG"
echo "  */frames.csv, */capture.json   a record of every frame, and the capture's summary"
echo "More: $tool --help"
