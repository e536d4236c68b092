"""Runs the quorvan package from python/ against libQuorvandll.so on its
simulated sensor: QUORVAN_LIBRARY names the library (default: the linux
preset's build)."""
import os
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))

if not os.environ.get("QUORVAN_LIBRARY"):
    default = os.path.join(ROOT, "build", "linux", "lib", "libQuorvandll.so")
    if not os.path.isfile(default):
        pytest.exit("set QUORVAN_LIBRARY to a built libQuorvandll.so (none at %s)" % default, returncode=4)
    os.environ["QUORVAN_LIBRARY"] = default

import quorvan  # noqa: E402
from quorvan import simulator  # noqa: E402


@pytest.fixture
def sim():
    """A powered-on simulated sensor on the virtual clock, showing the ramp."""
    lib = quorvan.load_library()
    lib.FreeImageDriver()  # whatever an earlier test left open
    simulator.reset(virtual_clock=True)
    simulator.set_scene("ramp")
    yield simulator
    lib.FreeImageDriver()
    assert simulator.bad_releases() == 0, "a handle, block or set released twice or never obtained"
    simulator.reset(virtual_clock=True)


@pytest.fixture
def sensor(sim):
    with quorvan.Sensor() as s:
        yield s
