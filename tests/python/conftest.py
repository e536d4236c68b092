"""Runs the quorvan package against libQuorvandll.so on its simulated sensor,
and against libquorvan.so (the handle library) on three simulated sensors.

From the source tree (the default) the package comes from python/ and
QUORVAN_LIBRARY names the library (default: the linux preset's build); the
handle library is the one beside it (or QUORVAN_HANDLE_LIBRARY). With
QUORVAN_TEST_INSTALLED=1 the tests run against the package installed in the
running Python (a wheel in a virtual environment), loading the libraries the
package finds itself; tests that need the source tree are skipped then.
"""
import os
import sys

import pytest

INSTALLED = os.environ.get("QUORVAN_TEST_INSTALLED") == "1"
_root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The source tree, or None when the tests run outside it.
SOURCE_ROOT = None if INSTALLED else _root

if not INSTALLED:
    sys.path.insert(0, os.path.join(_root, "python"))
    if not os.environ.get("QUORVAN_LIBRARY"):
        default = os.path.join(_root, "build", "linux", "lib", "libQuorvandll.so")
        if not os.path.isfile(default):
            pytest.exit("set QUORVAN_LIBRARY to a built libQuorvandll.so (none at %s)" % default, returncode=4)
        os.environ["QUORVAN_LIBRARY"] = default

# The simulated sensor remembers nothing between tests, nor touches the
# user's state file; set before the library reads its environment.
os.environ["QUORVAN_SIM_STATE"] = "off"

# The handle library's simulated sensors, read from the environment at its
# first call: three, each with a scene of its own, so that a frame of one
# sensor delivered to another's Sensor fails the test. The simulator of
# libQuorvandll.so is reset to one sensor by the sim fixture before use.
SENSORS = (("1A2B3C", "ramp"), ("00BEEF", "bars"), ("C0FFEE", "room"))
os.environ["QUORVAN_SIM_SENSORS"] = ",".join("%s:%s" % s for s in SENSORS)
for _variable in ("QUORVAN_SIM_FAULTS", "QUORVAN_SIM_SCENE", "QUORVAN_SIM_REPLAY", "QUORVAN_SIM_CLOCK"):
    os.environ.pop(_variable, None)

import quorvan  # noqa: E402
from quorvan import simulator  # noqa: E402

if INSTALLED:
    import sysconfig
    _site = {os.path.realpath(sysconfig.get_paths()[key]) for key in ("purelib", "platlib")}
    if os.path.realpath(os.path.dirname(os.path.dirname(quorvan.__file__))) not in _site:
        pytest.exit("QUORVAN_TEST_INSTALLED=1, but quorvan was not imported from this Python's site-packages: %s"
                    % quorvan.__file__, returncode=4)

needs_source = pytest.mark.skipif(SOURCE_ROOT is None, reason="needs the source tree")

def load_handle_library():
    """The handle library and None, or None and why it did not load (its
    tests are then skipped). Loaded only by the modules that test it: the
    recording tests also run against sanitizer builds, whose libraries a
    plain Python cannot load."""
    try:
        return quorvan.load_handle_library(), None
    except OSError as e:  # a Quorvandll without the handle library beside it
        return None, str(e).splitlines()[0]


@pytest.fixture
def source_root():
    if SOURCE_ROOT is None:
        pytest.skip("needs the source tree")
    return SOURCE_ROOT


def _close_everything():
    # Whatever an earlier test left open, through any Sensor or the library itself.
    from quorvan.sensor import _device
    _device(quorvan.load_library()).close_all()


@pytest.fixture
def sim():
    """A powered-on simulated sensor on the virtual clock, showing the ramp."""
    _close_everything()
    simulator.reset(virtual_clock=True)
    simulator.set_scene("ramp")
    yield simulator
    _close_everything()
    assert simulator.bad_releases() == 0, "a handle, block or set released twice or never obtained"
    simulator.reset(virtual_clock=True)


@pytest.fixture
def sensor(sim):
    with quorvan.Sensor() as s:
        yield s
