"""Sensors on the network: quorvan.list_remote(), quorvan.open_remote() and
Sensor.remote_counts(), over DDS on loopback, on a domain of this process's
own (ROS_DOMAIN_ID, which the library reads at each network open): none
published, and the tool's publisher as a child process."""
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import quorvan
from quorvan import header as qv

from conftest import SOURCE_ROOT, load_handle_library

HANDLE_LIBRARY, _no_handle_library = load_handle_library()
pytestmark = pytest.mark.skipif(HANDLE_LIBRARY is None, reason="no libquorvan: %s" % _no_handle_library)

# 200..232: this test's alone (docs/HACKING.md, DDS domains of the tests).
DOMAIN = str(200 + os.getpid() % 33)


@pytest.fixture(autouse=True)
def domain(monkeypatch):
    monkeypatch.setenv("ROS_DOMAIN_ID", DOMAIN)


def test_nobody_publishes_so_nothing_is_listed_or_found():
    assert quorvan.list_remote(wait_ms=500) == []
    assert quorvan.list_remote("", 500) == []
    with pytest.raises(quorvan.SensorNotFoundError) as caught:
        quorvan.open_remote("ABCDEF")
    assert (caught.value.function, caught.value.result) == ("quorvan_open_remote", qv.QUORVAN_ERROR_NOT_FOUND)
    # A local sensor's serial is no sensor on the network.
    with pytest.raises(quorvan.SensorNotFoundError):
        quorvan.open_remote("1A2B3C")


@pytest.mark.parametrize("call, error", [
    (lambda: quorvan.open_remote(""), ValueError),
    (lambda: quorvan.open_remote("XYZ"), ValueError),
    (lambda: quorvan.open_remote("01A2B3C"), ValueError),
    (lambda: quorvan.open_remote(0x1000000), ValueError),
    (lambda: quorvan.open_remote(None), TypeError),
    (lambda: quorvan.open_remote("1A2B3C", network="lo\0"), ValueError),
    (lambda: quorvan.open_remote("1A2B3C", network=5), TypeError),
    (lambda: quorvan.list_remote(network="lo\0"), ValueError),
    (lambda: quorvan.list_remote(wait_ms=-1), ValueError),
    (lambda: quorvan.list_remote(wait_ms=0.5), TypeError),
], ids=["empty", "not-hex", "seven-digits", "25-bits", "none", "network-nul", "network-int", "list-network-nul",
        "negative-wait", "float-wait"])
def test_bad_arguments_are_refused_before_the_call(call, error):
    with pytest.raises(error):
        call()


def test_a_local_sensor_has_no_remote_counts():
    with quorvan.Sensor(serial="1A2B3C") as local:
        with pytest.raises(quorvan.QuorvanError) as caught:
            local.remote_counts()
        assert caught.value.function == "quorvan_remote_counts"


# The tool beside the libraries the tests load: build/<preset>/bin/quorvan for build/<preset>/lib/.
TOOL = None if SOURCE_ROOT is None else os.path.join(os.path.dirname(os.environ["QUORVAN_LIBRARY"]), "..", "bin",
                                                     "quorvan")
PUBLISHED = "1A2B3C"
ROW, COL = np.indices(quorvan.KN_SHAPE)
RAMP_K = (100 + 8 * COL + ROW).astype(np.uint16)
RAMP_N = (2 * ((COL + 2 * ROW) % 128)).astype(np.uint16)


@pytest.fixture
def publisher():
    """`quorvan publish` of one simulated sensor showing the ramp, reliably, on this test's domain; the
    RemoteEntry once it is listed."""
    if TOOL is None or not os.path.isfile(TOOL):
        pytest.skip("no quorvan tool beside the libraries")
    environment = dict(os.environ, ROS_DOMAIN_ID=DOMAIN, QUORVAN_SIM_STATE="off",
                       QUORVAN_SIM_SENSORS=PUBLISHED + ":ramp")
    process = subprocess.Popen([TOOL, "publish", "--sensor", PUBLISHED, "--reliable", "-t", "50"],
                               env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        entry = None
        while entry is None:
            assert process.poll() is None, "the publisher ended: %s" % process.stdout.read().decode()
            entry = next((e for e in quorvan.list_remote(wait_ms=500) if e.serial == PUBLISHED), None)
        yield process, entry
    finally:
        process.terminate()
        process.wait(10)


def test_a_published_sensor_is_listed_and_reads_as_a_local_one(publisher):
    _, entry = publisher
    assert (entry.kind, entry.reliable, entry.calibrated) == ("kn", True, False)
    assert entry.host
    assert "/quorvan/%s/depth/image_raw" % PUBLISHED in entry.topics
    with quorvan.open_remote(PUBLISHED.lower()) as sensor:
        assert sensor.serial_number == PUBLISHED
        assert sensor.path.startswith("dds://") and sensor.path.endswith("/quorvan/" + PUBLISHED)
        frames = list(sensor.frames(5))
        # The frames are the ramp that the publisher's sensor shows, decoded here from its raw words.
        for frame in frames:
            assert frame.result == qv.QV_IMAGE_OK
            np.testing.assert_array_equal(frame.k, RAMP_K)
            np.testing.assert_array_equal(frame.n, RAMP_N)
        sequences = [frame.sequence for frame in frames]
        assert sequences == sorted(set(sequences))
        assert sensor.speed_mode == quorvan.SpeedMode.FPS_20
        counts = sensor.remote_counts()
        assert counts.received >= 5 and counts.malformed == 0
        with pytest.raises(quorvan.SensorInUseError):
            quorvan.open_remote(PUBLISHED)
    # Closed, it opens again.
    with quorvan.open_remote(PUBLISHED) as sensor:
        k, _ = sensor.capture_kn()
        np.testing.assert_array_equal(k, RAMP_K)


@pytest.mark.parametrize("call", [
    lambda s: s.set_speed(30),
    lambda s: s.set_sleep(quorvan.SleepMode.ASLEEP),
    lambda s: s.set_freq(1),
    lambda s: s.init_defaults(),
    lambda s: s.write_register(0x50, 0x2002, 1),
    lambda s: s.start_stream(),
    lambda s: s.stop_stream(),
], ids=["speed", "sleep", "frequency", "defaults", "register", "start", "stop"])
def test_a_published_sensor_reads_only(publisher, call):
    with quorvan.open_remote(PUBLISHED) as sensor:
        with pytest.raises(quorvan.ReadOnlyError) as caught:
            call(sensor)
        assert (caught.value.result, caught.value.reason) == (qv.QUORVAN_ERROR_REMOTE, "remote")
        k, _ = sensor.capture_kn()  # still streaming
        np.testing.assert_array_equal(k, RAMP_K)


def test_a_publisher_that_leaves_unplugs_its_sensor(publisher):
    process, _ = publisher
    with quorvan.open_remote(PUBLISHED) as sensor:
        sensor.capture_kn()
        process.terminate()
        process.wait(10)
        while True:
            try:
                sensor.capture_kn()
            except quorvan.FrameTimeoutError as e:
                if e.result == qv.QUORVAN_ERROR_UNPLUGGED:
                    assert e.reason == "unplugged"
                    break


_LOADS_NOTHING_OF_THE_NETWORK = r"""
import sys
import quorvan

def loaded():
    with open("/proc/self/maps") as f:
        maps = f.read()
    return [name for name in ("libquorvan_net", "libddsc") if name in maps]

with quorvan.Sensor(serial="1A2B3C") as local:
    next(iter(local.frames(1)))
before = loaded()
quorvan.list_remote(wait_ms=100)
after = loaded()
print(before, after)
sys.exit(0 if before == [] and after == ["libquorvan_net", "libddsc"] else 1)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="reads /proc/self/maps")
def test_local_sensors_load_neither_the_network_library_nor_dds():
    # A fresh interpreter: the tests before this one may have loaded both.
    package = os.path.dirname(os.path.dirname(os.path.abspath(quorvan.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", _LOADS_NOTHING_OF_THE_NETWORK], capture_output=True, text=True,
                          timeout=30, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
