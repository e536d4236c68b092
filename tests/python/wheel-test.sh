#!/usr/bin/env bash
# The package as a user installs it, offline: the wheel into a fresh virtual
# environment (with the system's numpy and pytest visible), its tests run from
# there outside the source tree on the library the wheel carries; and
# "pip install ./python" from the sources.
#   tests/python/wheel-test.sh BUILD_DIR VERSION [PYTHON]
set -euo pipefail

build=$(cd "$1" && pwd) version=$2 python=${3:-/usr/bin/python3}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work="$build/python/wheel-test"
pip_offline=(--no-index --no-build-isolation --disable-pip-version-check --quiet)

# What the user's shell may hold must not steer the package to another library.
unset QUORVAN_LIBRARY PYTHONPATH
for v in "${!QUORVAN_SIM_@}"; do unset "$v"; done
# ... nor share the simulated sensor's memory with the user or other tests.
export QUORVAN_SIM_STATE=off

rm -rf "$work"
mkdir -p "$work"
wheels=("$build"/python/dist/quorvan-"$version"-py3-none-*.whl)
[ -f "${wheels[0]}" ] || { echo "no wheel quorvan-$version in $build/python/dist" >&2; exit 1; }

"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install "${pip_offline[@]}" "${wheels[0]}"

# The tests, copied away from the sources, against the installed package.
mkdir -p "$work/run"
cp "$here"/*.py "$here"/pytest.ini "$work/run/"
(cd "$work/run" && QUORVAN_TEST_INSTALLED=1 QUORVAN_TEST_VERSION="$version" \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider .)

# From the sources, as "pip install ./python" (a copy, so the build leaves
# nothing in the tree). Without a library of its own the package must say
# what it tried and what to set.
cp -r "$root/python" "$work/source"
rm -rf "$work/source/quorvan/__pycache__"
"$python" -m venv --system-site-packages "$work/venv-source"
"$work/venv-source/bin/python" -m pip install "${pip_offline[@]}" "$work/source"
out=$(cd "$work" && "$work/venv-source/bin/python" -c 'import quorvan; print(quorvan.__version__); quorvan.load_library()' 2>&1) &&
  { echo "without a library the source install loaded one: $out" >&2; exit 1; }
grep -qx "$version" <<<"$out" || { echo "the source install reports no version $version: $out" >&2; exit 1; }
grep -q 'set QUORVAN_LIBRARY' <<<"$out" || { echo "the error does not say what to set: $out" >&2; exit 1; }
lib="$build/lib/libQuorvandll.so"
(cd "$work" && QUORVAN_LIBRARY="$lib" "$work/venv-source/bin/python" -c '
import quorvan
with quorvan.Sensor() as s:
    k, n = s.capture_kn()
    assert k.shape == (120, 160)
') || { echo "the source install does not capture with QUORVAN_LIBRARY=$lib" >&2; exit 1; }
# The handle library is found beside the Quorvandll that QUORVAN_LIBRARY names.
(cd "$work" && QUORVAN_LIBRARY="$lib" QUORVAN_SIM_SENSORS=2 "$work/venv-source/bin/python" -c '
import os, quorvan
assert len(quorvan.sensors()) == 2
assert quorvan.load_handle_library().source == "beside QUORVAN_LIBRARY"
with quorvan.Sensor(index=1) as s:
    k, n = s.capture_kn()
') || { echo "the source install does not find libquorvan.so beside QUORVAN_LIBRARY=$lib" >&2; exit 1; }
echo "wheel: all checks passed"
