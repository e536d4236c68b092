"""Runs the quorvan package against libQuorvandll.so on its simulated sensor.

From the source tree (the default) the package comes from python/ and
QUORVAN_LIBRARY names the library (default: the linux preset's build). With
QUORVAN_TEST_INSTALLED=1 the tests run against the package installed in the
running Python (a wheel in a virtual environment), loading the library the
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

import quorvan  # noqa: E402
from quorvan import simulator  # noqa: E402

if INSTALLED:
    import sysconfig
    _site = {os.path.realpath(sysconfig.get_paths()[key]) for key in ("purelib", "platlib")}
    if os.path.realpath(os.path.dirname(os.path.dirname(quorvan.__file__))) not in _site:
        pytest.exit("QUORVAN_TEST_INSTALLED=1, but quorvan was not imported from this Python's site-packages: %s"
                    % quorvan.__file__, returncode=4)

needs_source = pytest.mark.skipif(SOURCE_ROOT is None, reason="needs the source tree")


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
    simulator.reset(virtual_clock=True)


@pytest.fixture
def sensor(sim):
    with quorvan.Sensor() as s:
        yield s
