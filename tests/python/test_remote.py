"""Sensors on the network: quorvan.list_remote(), quorvan.open_remote() and
Sensor.remote_counts(), over DDS on loopback, on a domain of this process's
own (ROS_DOMAIN_ID, which the library reads at each network open): none
published, and the tool's publisher as a child process."""
import os

import pytest

import quorvan
from quorvan import header as qv

from conftest import load_handle_library

HANDLE_LIBRARY, _no_handle_library = load_handle_library()
pytestmark = pytest.mark.skipif(HANDLE_LIBRARY is None, reason="no libquorvan: %s" % _no_handle_library)

# 216..231: apart from the C++ tests' 100..199 and the .NET tests' 200..215.
DOMAIN = str(216 + os.getpid() % 16)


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
