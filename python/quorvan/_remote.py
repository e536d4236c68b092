"""Sensors on the network: quorvan.list_remote() and quorvan.open_remote().

`quorvan publish` on this or another machine publishes its sensors over
DDS; the handle library subscribes to one and gives it a handle that reads
only, so a remote sensor is the same Sensor a local open gives: captures and
frames() get its publisher's frames, the mode queries what the publisher
read when it began, and every setting raises ReadOnlyError. The handle
library loads its network library (quorvan_net, beside it) and DDS with the
first of these calls; without them they raise NetworkError. The DDS domain
is ROS_DOMAIN_ID's, read at each call.
"""
import ctypes
import weakref
from dataclasses import dataclass
from typing import Tuple

from . import _handles, _header as qv
from ._library import RemoteRecord, load_handle_library
from .errors import NetworkError, QuorvanError, SensorInUseError, SensorNotFoundError

_KINDS = {1: "kn", 2: "h"}  # quorvan_remote_info.kind: what the frames are


@dataclass(frozen=True)
class RemoteEntry:
    """One sensor on the network, as quorvan.list_remote() lists it.

    ``serial``: six hexadecimal digits, what open_remote() takes; ``host``:
    the machine that publishes it; ``kind``: ``"kn"`` (K and N frames,
    capture_kn()) or ``"h"`` (capture_h()), or the library's number for a kind
    this package does not know; ``calibrated``: camera_info and points come
    from a calibration; ``reliable``: frames are published reliably;
    ``topics``: its ROS 2 topic names.
    """

    serial: str
    host: str
    kind: object
    calibrated: bool
    reliable: bool
    topics: Tuple[str, ...]

    def __str__(self):
        notes = [str(self.kind)] + (["reliable"] if self.reliable else []) + (["calibrated"] if self.calibrated
                                                                             else [])
        return "%s on %s (%s)" % (self.serial, self.host, ", ".join(notes))


@dataclass(frozen=True)
class RemoteCounts:
    """What a remote Sensor received: frames that passed the checks, samples
    dropped as malformed, frames the publisher sent that never arrived."""

    received: int
    malformed: int
    lost: int


def _network(network):
    """The network as the library takes it: None (loopback), or its bytes."""
    if network is None:
        return None
    if not isinstance(network, str):
        raise TypeError("network must be None or a str (an interface's name or address, or '*'), got %r"
                        % (network,))
    if "\0" in network:
        raise ValueError("network must not hold a NUL, got %r" % (network,))
    try:
        return network.encode("ascii")
    except UnicodeEncodeError:
        raise ValueError("network must be an interface's name or address in ASCII, or '*', got %r"
                         % (network,)) from None


def _failed(lib, doing, function, result):
    text = "%s: %s (%s returned %d)" % (doing, lib.result_text(result), function, result)
    if result == qv.QUORVAN_ERROR_NETWORK:
        return NetworkError(text, function, result)
    if result == qv.QUORVAN_ERROR_ARGUMENT:
        return ValueError(text)
    return QuorvanError(text, function, result)


def _text(raw):
    return raw.decode("ascii", "replace")


def list_remote(network=None, wait_ms=0):
    """The sensors published on the network, listening ``wait_ms``
    milliseconds for them (0: the library's 3,000 ms, enough for discovery on
    loopback and a LAN): a list of RemoteEntry.

    ``network``: None or "" for loopback alone, "*" for every interface, or
    one interface's name or address. NetworkError without the network
    library or DDS; ValueError for a network the library refuses.
    """
    if isinstance(wait_ms, bool) or not isinstance(wait_ms, int):
        raise TypeError("wait_ms must be an int of milliseconds, got %r" % (wait_ms,))
    if not 0 <= wait_ms <= 0xFFFFFFFF:
        raise ValueError("wait_ms must be 0 to %d, got %d" % (0xFFFFFFFF, wait_ms))
    where = _network(network)
    lib = load_handle_library()
    # The library says how many it wrote, not how many it saw: a full array may have left some out, so a full
    # one is asked again with twice the room.
    capacity = 16
    while True:
        records = (RemoteRecord * capacity)()
        count = ctypes.c_int(0)
        result = lib.quorvan_list_remote(where, wait_ms, records, capacity, ctypes.byref(count))
        if result != qv.QUORVAN_OK:
            raise _failed(lib, "listing the sensors on the network failed", "quorvan_list_remote", result)
        if count.value < capacity or capacity >= 1024:
            break
        capacity *= 2
    entries = []
    for record in records[:max(0, min(count.value, capacity))]:
        topics = tuple(_text(record.topics[i].value)
                       for i in range(max(0, min(record.topic_count, qv.QUORVAN_REMOTE_TOPICS))))
        entries.append(RemoteEntry(serial=_text(record.serial), host=_text(record.host),
                                   kind=_KINDS.get(record.kind, record.kind), calibrated=bool(record.calibrated),
                                   reliable=bool(record.reliable), topics=topics))
    return entries


class RemoteHandleSensor(_handles.HandleSensor):
    """The backend of a Sensor of quorvan.open_remote(): a handle that reads only."""

    def __init__(self, serial, network, library=None):
        if serial is None:
            raise TypeError("serial must be a str of hexadecimal digits or an int, got None")
        super().__init__(_handles.selector(serial=serial), library)
        self.network = network

    def describe(self):
        return "remote " + super().describe()

    def open(self, sensor):
        serial = self.choice[1]
        function = "quorvan_open_remote"
        with _handles.open_lock:
            if self.is_open(sensor):
                return
            pointer = ctypes.c_void_p()
            result = self.lib.quorvan_open_remote(serial.encode("ascii"), _network(self.network),
                                                  ctypes.byref(pointer))
            if result == qv.QUORVAN_ERROR_NOT_FOUND:
                raise SensorNotFoundError("no sensor with serial number %s on the network (%s) within the open's "
                                          "wait: %s" % (serial, self.network or "loopback",
                                                        self.lib.result_text(result)), function, result)
            if result == qv.QUORVAN_ERROR_IN_USE:
                raise SensorInUseError("the sensor %s on the network is open already in this process: use that "
                                       "Sensor, or close it first" % serial, function, result, "this process")
            if result != qv.QUORVAN_OK:
                raise _failed(self.lib, "opening the sensor %s on the network failed" % serial, function, result)
            state = _handles._Open(self.lib, pointer.value)
            _handles._held[state.path] = (weakref.ref(sensor), state)
            self.state = state
            self.finalizer = weakref.finalize(self, _handles._release, state)

    def remote_counts(self, sensor):
        state = self._state("quorvan_remote_counts")
        received, malformed, lost = ctypes.c_uint64(0), ctypes.c_uint64(0), ctypes.c_uint64(0)
        with state.call("quorvan_remote_counts") as pointer:
            result = self.lib.quorvan_remote_counts(pointer, ctypes.byref(received), ctypes.byref(malformed),
                                                    ctypes.byref(lost))
        if result != qv.QUORVAN_OK:
            raise self._failure(state, QuorvanError, "reading the counts failed", "quorvan_remote_counts", result)
        return RemoteCounts(received.value, malformed.value, lost.value)


def open_remote(serial, network=None, library=None):
    """Opens the sensor with serial number ``serial`` on the network (six
    hexadecimal digits or fewer, any case, or an int), waiting up to 3 s to
    find it, and returns it as an open Sensor that reads only: close it, or
    use it in a ``with`` block.

    ``network`` as for list_remote(). SensorNotFoundError when it is not on
    the network in time, SensorInUseError when this process has it open
    already, NetworkError without the network library or DDS.
    """
    from .sensor import Sensor
    backend = RemoteHandleSensor(serial, network, library)  # checks the serial
    _network(network)
    sensor = Sensor._with_backend(backend)
    sensor.open()
    return sensor


__all__ = ["RemoteEntry", "RemoteCounts", "list_remote", "open_remote"]
