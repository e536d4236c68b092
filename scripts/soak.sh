#!/usr/bin/env bash
# The soak test: 100,000 frames (or SOAK_FRAMES) of a looped recording on a
# fast replay through capture, record and the viewer, with each process's
# memory and open files sampled along the way; fails when either does not
# stay flat. Takes a few minutes, so the test command runs a short version
# (tool.soak, 6 s of frames for each command); the figures of a full run are in docs/quality.md.
#   scripts/soak.sh                   every command, 100,000 frames each
#   SOAK_FRAMES=20000 scripts/soak.sh --only view
# Builds the linux preset first. Linux only (it reads /proc).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "${SOAK_BUILD_JOBS:-4}" --target quorvan
exec python3 "$root/tests/tool/soak.py" --tool "$root/build/linux/bin/quorvan" --frames "${SOAK_FRAMES:-100000}" \
  --every 0.5 --settle 0.2 "$@"
