"""Sensors through the handle library (quorvan.h): quorvan.sensors(), and
what Sensor(serial=...), Sensor(index=...) and Sensor(path=...) run on.

The handle library serialises the calls on one handle and runs calls on
different handles in parallel, so a Sensor of this kind takes no lock around
its calls. What the package keeps itself: which sensors this process holds
(to say who holds one when it is in use), a count of the calls on their way
into each handle (so that close() never frees a handle another thread is
about to use), and one lock for opening, closing and listing.
"""
import contextlib
import ctypes
import operator
import os
import re
import sys
import threading
import weakref
from dataclasses import dataclass
from typing import Optional

from . import _header as qv, _reasons
from ._library import EventRecord, FrameRecord, SensorRecord, handle_loaded, load_handle_library
from .errors import (BadFrameError, FrameTimeoutError, NoDeviceError, QuorvanError, ReadOnlyError,
                     SensorInUseError, SensorNotFoundError, SettingError)

open_lock = threading.RLock()
"""Held by every open, close and listing of this process, and taken before
Quorvandll's lock where both are needed. A listing opens each sensor that no
one holds for a moment to read its serial number: done beside an open in
another thread, it could make that open find its sensor in use."""

# The Quorvandll library whose one device a Sensor() of this process holds
# open, or None; sensor.py provides it (it owns those Sensors).
legacy_open = lambda: None  # noqa: E731

# Device path -> (weak reference to the Sensor, _Open) for every sensor this
# process holds through a handle.
_held = {}

_WINDOWS = sys.platform == "win32"

_MODE_FUNCTIONS = {
    # mode: (query, change)
    "sleep": ("quorvan_sleep_mode", "quorvan_set_sleep_mode"),
    "speed": ("quorvan_speed_mode", "quorvan_set_speed_mode"),
    "frequency": ("quorvan_frequency_mode", "quorvan_set_frequency_mode"),
}

# The handle library's grab results in the codes of Quorvandll.h, which
# Frame.result carries for every Sensor.
_IMAGE_CODES = {
    qv.QUORVAN_OK: qv.QV_IMAGE_OK,
    qv.QUORVAN_ERROR_TIMEOUT: qv.QV_IMAGE_TIMEOUT,
    qv.QUORVAN_ERROR_BAD_FRAME: qv.QV_IMAGE_BAD_WORD,
    qv.QUORVAN_ERROR_CLOSED: qv.QV_IMAGE_NO_DEVICE,
    # What a grab of the default device reports for an unplugged sensor.
    qv.QUORVAN_ERROR_UNPLUGGED: qv.QV_IMAGE_TIMEOUT,
}

_SLEEP_REGISTER = (0x51, 0x7022)


@dataclass(frozen=True)
class SensorEntry:
    """One sensor present, as quorvan.sensors() lists it.

    ``index`` is its place in the system's list, from 0 (the index
    Sensor(index=...) takes; 0 is the default sensor, the one Sensor()
    opens); ``serial`` its serial number, six hexadecimal digits, or None
    when it could not be read (a sensor another program holds); ``path`` the
    device path the system gives it (what Sensor(path=...) takes);
    ``simulated`` True for a simulated sensor; ``in_use`` True when a Sensor
    of this process or another program holds it.
    """

    index: int
    serial: Optional[str]
    path: str
    simulated: bool
    in_use: bool

    def __str__(self):
        notes = ["index %d" % self.index] + (["in use"] if self.in_use else [])
        return "%s (%s)" % (self.serial or qv.QV_SERIAL_UNKNOWN, ", ".join(notes))


def _decode_path(raw):
    return raw.decode("mbcs", "replace") if _WINDOWS else os.fsdecode(raw)


def _encode_path(path):
    if isinstance(path, (bytes, bytearray)):
        raw = bytes(path)
    elif isinstance(path, str) or hasattr(path, "__fspath__"):
        path = os.fspath(path)
        raw = path.encode("mbcs") if _WINDOWS else os.fsencode(path)
    else:
        raise TypeError("path must be a str or bytes, got %r" % (path,))
    if not raw or b"\0" in raw or len(raw) >= qv.QUORVAN_PATH_CHARS:
        raise ValueError("path must be a device path of 1 to %d bytes without NUL, got %r"
                         % (qv.QUORVAN_PATH_CHARS - 1, path))
    return raw


def selector(serial=None, index=None, path=None):
    """(kind, value) for the one of serial, index and path given, checked; None when none is.

    TypeError for more than one or a value of the wrong type, ValueError
    for one no sensor can have.
    """
    given = [(kind, value) for kind, value in (("serial", serial), ("index", index), ("path", path))
             if value is not None]
    if not given:
        return None
    if len(given) > 1:
        raise TypeError("give one of serial=, index= and path=, not %s" % " and ".join(k + "=" for k, _ in given))
    kind, value = given[0]
    if kind == "index":
        if isinstance(value, bool):
            raise TypeError("index must be an int, got %r" % (value,))
        number = operator.index(value)
        if number < 0:
            raise ValueError("index must be at least 0, got %d" % number)
        return kind, number
    if kind == "serial":
        if isinstance(value, int) and not isinstance(value, bool):
            if not 0 <= value <= 0xFFFFFF:
                raise ValueError("a serial number is 24 bits: 0..0xFFFFFF, got %r" % (value,))
            return kind, "%06X" % value
        if not isinstance(value, str):
            raise TypeError("serial must be a str of hexadecimal digits or an int, got %r" % (value,))
        if not re.fullmatch(r"[0-9A-Fa-f]{1,%d}" % qv.QUORVAN_SERIAL_CHARS, value):
            raise ValueError("serial must be 1 to %d hexadecimal digits, such as '1A2B3C', got %r"
                             % (qv.QUORVAN_SERIAL_CHARS, value))
        return kind, value.upper().zfill(qv.QUORVAN_SERIAL_CHARS)
    return kind, _encode_path(value)


def _describe(choice):
    kind, value = choice
    if kind == "serial":
        return "with serial number %s" % value
    if kind == "index":
        return "at index %d" % value
    return "at path %s" % _decode_path(value)


def _entries(lib, legacy):
    """The sensors present (SensorEntry); the caller holds open_lock and, with a Sensor() open, its lock."""
    records = (SensorRecord * qv.QUORVAN_MAX_SENSORS)()
    count = ctypes.c_int(0)
    result = lib.quorvan_list(records, len(records), ctypes.byref(count))
    if result != qv.QUORVAN_OK:
        raise QuorvanError("listing the sensors failed: %s (quorvan_list returned %d)" % (lib.result_text(result),
                                                                                          result),
                           "quorvan_list", result)
    entries = []
    for record in records[:min(count.value, len(records))]:
        serial = record.serial.decode("ascii", "replace")
        entries.append(SensorEntry(
            index=record.index,
            serial=None if serial in ("", qv.QV_SERIAL_UNKNOWN) else serial,
            path=_decode_path(record.path),
            simulated=bool(record.simulated),
            # Quorvandll takes no lock, so the handle library cannot see a Sensor() holding the default sensor.
            in_use=bool(record.in_use) or (legacy is not None and record.index == 0)))
    return entries


def _legacy_guard():
    """The open Sensor()'s library and its lock, or (None, a lock that does nothing)."""
    legacy = legacy_open()
    return legacy, (legacy.lock if legacy is not None else contextlib.nullcontext())


def sensors():
    """The sensors present, in the system's order: a list of SensorEntry.

    Each sensor that no one holds is opened for a moment to read its serial
    number, without starting its stream. Raises OSError when the handle
    library cannot be loaded (naming every place tried).

        for entry in quorvan.sensors():
            print(entry.index, entry.serial, entry.path, entry.simulated, entry.in_use)
    """
    lib = load_handle_library()
    with open_lock:
        legacy, guard = _legacy_guard()
        with guard:
            return _entries(lib, legacy)


def _present(entries):
    if not entries:
        return "no sensor is present"
    return "present: " + ", ".join(str(e) for e in entries)


def _resolve(choice, entries):
    """The entry the selector names, or None."""
    kind, value = choice
    for entry in entries:
        if kind == "index" and entry.index == value:
            return entry
        if kind == "serial" and entry.serial is not None and entry.serial.upper() == value:
            return entry
        if kind == "path" and entry.path == _decode_path(value):
            return entry
    return None


def refuse_if_default_held():
    """SensorInUseError when a handle of this process holds the default sensor (before a Sensor() opens it).

    Called with open_lock and Quorvandll's lock held.
    """
    lib = handle_loaded()
    if lib is None or not _held:
        return
    entries = _entries(lib, None)
    held = _held.get(entries[0].path) if entries else None
    if held is not None:
        raise SensorInUseError("the default sensor %s is open in this process through %r; Sensor() would reach it "
                               "through Quorvandll's functions as well, which take no lock: use that Sensor, or "
                               "close it first" % (entries[0], held[0]()), "InitImageDriver", None, "this process")


class _Open:
    """One open handle: its pointer, what was read at the open, and the calls on their way into it."""

    def __init__(self, lib, pointer):
        self.lib = lib
        self.pointer = pointer
        self.path = _decode_path(lib.quorvan_path(pointer) or b"")
        self.serial = (lib.quorvan_serial(pointer) or b"").decode("ascii", "replace")
        self.cond = threading.Condition(threading.Lock())
        self.calls = 0
        self.closed = False  # closing or closed: no call starts any more
        self.streaming = True

    @contextlib.contextmanager
    def call(self, function):
        """The pointer, for one call; NoDeviceError (reason "closed") once close() has begun."""
        with self.cond:
            if self.closed:
                raise NoDeviceError("sensor %s was closed (by another thread) before %s could run"
                                    % (self.serial, function), function, None, "closed")
            self.calls += 1
        try:
            yield self.pointer
        finally:
            with self.cond:
                self.calls -= 1
                if not self.calls:
                    self.cond.notify_all()

    def close(self):
        """Waits for the calls on their way, then closes; QuorvanError (still open) when the close fails."""
        with self.cond:
            if self.pointer is None:
                return
            self.closed = True
            while self.calls:
                self.cond.wait()
            result = self.lib.quorvan_close(self.pointer)
            if result != qv.QUORVAN_OK:
                self.closed = False
                raise QuorvanError("closing sensor %s failed: %s (quorvan_close returned %d); it stays open"
                                   % (self.serial, self.lib.result_text(result), result), "quorvan_close", result)
            self.pointer = None


def _release(state):
    """Closes the handle of a Sensor that was dropped while open (or at exit)."""
    try:
        state.close()
    except QuorvanError:
        return
    # Without open_lock: the collector may run this in a thread that holds Quorvandll's lock while
    # another holds open_lock and waits for it. One dict operation needs no lock of its own.
    if _held.get(state.path, (None, None))[1] is state:
        _held.pop(state.path, None)


def _u16(array):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_uint16))


class HandleSensor:
    """The backend of a Sensor opened by serial number, index or path."""

    def __init__(self, choice, library=None):
        self.choice = choice
        self.lib = library if library is not None else load_handle_library()
        self.state = None
        self.finalizer = None

    def describe(self):
        kind, value = self.choice
        shown = _decode_path(value) if kind == "path" else value
        if self.state is not None and not self.state.closed:
            return "%s=%r (serial number %s, path %s), library %s" % (kind, shown, self.state.serial,
                                                                      self.state.path, self.lib.path)
        return "%s=%r, library %s" % (kind, shown, self.lib.path)

    @property
    def path(self):
        return self.state.path if self.state is not None else None

    # --- opening and closing ---------------------------------------------------

    def open(self, sensor):
        with open_lock:
            if self.is_open(sensor):
                return
            legacy, guard = _legacy_guard()
            with guard:
                if legacy is not None:
                    target = _resolve(self.choice, _entries(self.lib, legacy))
                    if target is not None and target.index == 0:
                        raise SensorInUseError(
                            "sensor %s is the default sensor, which a Sensor() of this process holds open through "
                            "Quorvandll's functions; they take no lock, so a second way into the sensor would "
                            "interleave its requests: use that Sensor, or close it first" % target,
                            "quorvan_open_" + self.choice[0], qv.QUORVAN_ERROR_IN_USE, "this process")
                function = "quorvan_open_" + self.choice[0]
                pointer = ctypes.c_void_p()
                kind, value = self.choice
                argument = value.encode("ascii") if kind == "serial" else value
                result = getattr(self.lib, function)(argument, ctypes.byref(pointer))
                if result != qv.QUORVAN_OK:
                    raise self._open_error(function, result, legacy)
                state = _Open(self.lib, pointer.value)
            _held[state.path] = (weakref.ref(sensor), state)
            self.state = state
            self.finalizer = weakref.finalize(self, _release, state)

    def _open_error(self, function, result, legacy):
        what = _describe(self.choice)
        text = self.lib.result_text(result)
        if result in (qv.QUORVAN_ERROR_NOT_FOUND, qv.QUORVAN_ERROR_IN_USE):
            entries = _entries(self.lib, legacy)
            if result == qv.QUORVAN_ERROR_NOT_FOUND:
                return SensorNotFoundError("no sensor %s: %s" % (what, _present(entries)), function, result,
                                           present=entries)
            target = _resolve(self.choice, entries)
            mine = None
            if self.choice[0] == "serial":
                mine = next((h for h in _held.values() if h[1].serial.upper() == self.choice[1]), None)
            elif target is not None:
                mine = _held.get(target.path)
            name = str(target) if target is not None else what
            if mine is not None:
                return SensorInUseError("sensor %s is open already in this process, through %r: use that Sensor, "
                                        "or close it first" % (name, mine[0]()), function, result, "this process")
            return SensorInUseError("sensor %s is held by another program (every program that opens a sensor "
                                    "through the handle library holds its lock until it closes it)" % name,
                                    function, result, "another program")
        if result == qv.QUORVAN_ERROR_OPEN:
            return QuorvanError("the sensor %s was found but cannot be used: %s (%s returned %d)"
                                % (what, text, function, result), function, result)
        return QuorvanError("opening the sensor %s failed: %s (%s returned %d)" % (what, text, function, result),
                            function, result)

    def close(self, sensor):
        with open_lock:
            state = self.state
            if state is None:
                return
            state.close()
            self.finalizer.detach()
            if _held.get(state.path, (None, None))[1] is state:
                del _held[state.path]
            self.state = None

    def is_open(self, sensor):
        return self.state is not None and not self.state.closed

    def _state(self, function):
        state = self.state
        if state is None:
            raise NoDeviceError("the sensor is not open: call open() or use 'with Sensor(...) as sensor'",
                                function, None, "not open")
        return state

    def require_open(self, sensor, function):
        with self._state(function).call(function):
            pass

    def _failure(self, state, exception, doing, function, result, reason=None):
        if result == qv.QUORVAN_ERROR_REMOTE:
            exception, reason = ReadOnlyError, "remote"
        if result == qv.QUORVAN_ERROR_UNPLUGGED and reason is None:
            # The handle takes its sensor up again by itself once it is back (unless follow is off).
            reason = "unplugged"
            doing += ": " + _reasons.REASONS[reason][0]
        return exception("sensor %s: %s: %s (%s returned %d)" % (state.serial, doing, self.lib.result_text(result),
                                                                 function, result), function, result, reason)

    # --- identity and modes ----------------------------------------------------

    def version(self):
        return self.lib.quorvan_version().decode("ascii")

    def serial(self, sensor):
        state = self._state("quorvan_serial")
        with state.call("quorvan_serial"):
            text = state.serial
        if text == qv.QV_SERIAL_UNKNOWN:
            raise QuorvanError("the serial number of the sensor at %s could not be read when it was opened"
                               % state.path, "quorvan_serial", text)
        return text

    def query(self, sensor, mode, what):
        function = _MODE_FUNCTIONS[mode][0]
        state = self._state(function)
        value = ctypes.c_int(0)
        with state.call(function) as pointer:
            result = getattr(self.lib, function)(pointer, ctypes.byref(value))
        if result != qv.QUORVAN_OK:
            reason = "no answer" if result == qv.QUORVAN_ERROR_NO_ANSWER else None
            raise self._failure(state, SettingError, "the %s could not be read" % what, function, result, reason)
        return value.value

    def _gone(self, state):
        """True when the system lists no sensor at this one's device path: unplugged, not merely silent."""
        try:
            return all(entry.path != state.path for entry in sensors())
        except (OSError, QuorvanError):
            return False

    def _no_answer(self, state):
        byte = ctypes.c_uint8(0)
        with state.call("quorvan_read_register") as pointer:
            for _ in range(qv.QV_SETTING_ATTEMPTS):
                if self.lib.quorvan_read_register(pointer, _SLEEP_REGISTER[0], _SLEEP_REGISTER[1],
                                                  ctypes.byref(byte)) == qv.QUORVAN_OK:
                    return False
        return True

    def change(self, sensor, mode, value, what):
        function = _MODE_FUNCTIONS[mode][1]
        state = self._state(function)
        with state.call(function) as pointer:
            result = getattr(self.lib, function)(pointer, int(value))
        if result == qv.QUORVAN_OK:
            return
        reason = None
        doing = "setting the %s to %d failed" % (what, value)
        if result in (qv.QUORVAN_ERROR_UNPLUGGED, qv.QUORVAN_ERROR_REMOTE):
            pass
        elif result == qv.QUORVAN_ERROR_NO_ANSWER or self._no_answer(state):
            reason = "unplugged" if self._gone(state) else "no answer"
            doing += ": " + _reasons.text(reason)
        raise self._failure(state, SettingError, doing, function, result, reason)

    def defaults(self, sensor):
        state = self._state("quorvan_load_defaults")
        with state.call("quorvan_load_defaults") as pointer:
            result = self.lib.quorvan_load_defaults(pointer)
        if result != qv.QUORVAN_OK:
            raise self._failure(state, SettingError, "loading the default parameters failed",
                                "quorvan_load_defaults", result)

    # --- images ----------------------------------------------------------------

    def grab_function(self, kind):
        return "quorvan_grab_h" if kind == "h" else "quorvan_grab_kn"

    def session(self, sensor):
        """The open handle a frames() loop runs on: once it is closed, the loop ends with reason "closed"."""
        return self.state

    def grab(self, sensor, kind, images, session=None):
        """One grab: (result in Quorvandll's codes, exception or None, FrameRecord)."""
        function = self.grab_function(kind)
        state = session if session is not None else self._state(function)
        record = FrameRecord()
        with state.call(function) as pointer:
            if kind == "h":
                result = self.lib.quorvan_grab_h(pointer, _u16(images[0]), qv.QUORVAN_H_SAMPLES, ctypes.byref(record))
            else:
                result = self.lib.quorvan_grab_kn(pointer, _u16(images[0]),
                                                  _u16(images[1]) if len(images) > 1 else None,
                                                  qv.QUORVAN_KN_SAMPLES, ctypes.byref(record))
        if result == qv.QUORVAN_OK:
            return qv.QV_IMAGE_OK, None, record
        return _IMAGE_CODES.get(result, result), self._explain(state, function, result), record

    def _explain(self, state, function, result):
        if result == qv.QUORVAN_ERROR_BAD_FRAME:
            return self._failure(state, BadFrameError, "a frame word lacked its tag bit", function, result)
        if result == qv.QUORVAN_ERROR_CLOSED:
            return self._failure(state, NoDeviceError, "closed by another thread during the frame wait", function,
                                 result, "closed")
        if result == qv.QUORVAN_ERROR_UNPLUGGED:
            return self._failure(state, FrameTimeoutError, "no frame", function, result)
        if result != qv.QUORVAN_ERROR_TIMEOUT:
            return self._failure(state, QuorvanError, "the grab failed", function, result)
        doing, reason, hint = "no frame within %d ms" % qv.QUORVAN_FRAME_WAIT_MS, None, None
        if not state.streaming:
            reason, hint = "stream stopped", "start_stream()"
        else:
            sleep = ctypes.c_int(0)
            try:
                with state.call("quorvan_sleep_mode") as pointer:
                    answer = self.lib.quorvan_sleep_mode(pointer, ctypes.byref(sleep))
            except NoDeviceError:
                answer = None
            if answer == qv.QUORVAN_OK and sleep.value == qv.QUORVAN_SLEEP_ASLEEP:
                reason, hint = "asleep", "set_sleep(SleepMode.AWAKE)"
            elif answer == qv.QUORVAN_ERROR_NO_ANSWER:
                reason = "unplugged" if self._gone(state) else "no answer"
        if reason is not None:
            doing += ": " + _reasons.text(reason, hint)
        return self._failure(state, FrameTimeoutError, doing, function, result, reason)

    def stream(self, sensor, on):
        function = "quorvan_start" if on else "quorvan_stop"
        state = self._state(function)
        with state.call(function) as pointer:
            result = getattr(self.lib, function)(pointer)
            if result == qv.QUORVAN_OK:
                state.streaming = on
        if result != qv.QUORVAN_OK:
            raise self._failure(state, QuorvanError, "%s the image stream failed" % ("starting" if on else "stopping"),
                                function, result)

    # --- unplug and replug -----------------------------------------------------

    def set_follow(self, sensor, on):
        state = self._state("quorvan_set_follow")
        with state.call("quorvan_set_follow") as pointer:
            result = self.lib.quorvan_set_follow(pointer, 1 if on else 0)
        if result != qv.QUORVAN_OK:
            raise self._failure(state, QuorvanError, "setting the follow failed", "quorvan_set_follow", result)

    def unplug_state(self, sensor):
        """(unplugged, replugs, frames missed while unplugged)."""
        state = self._state("quorvan_unplug_state")
        unplugged, replugs, missed = ctypes.c_int(0), ctypes.c_uint32(0), ctypes.c_uint64(0)
        with state.call("quorvan_unplug_state") as pointer:
            result = self.lib.quorvan_unplug_state(pointer, ctypes.byref(unplugged), ctypes.byref(replugs),
                                                   ctypes.byref(missed))
        if result != qv.QUORVAN_OK:
            raise self._failure(state, QuorvanError, "reading the unplug state failed", "quorvan_unplug_state",
                                result)
        return bool(unplugged.value), replugs.value, missed.value

    # --- registers -------------------------------------------------------------

    def read_register(self, sensor, target, register):
        state = self._state("quorvan_read_register")
        value = ctypes.c_uint8(0)
        with state.call("quorvan_read_register") as pointer:
            result = self.lib.quorvan_read_register(pointer, target, register, ctypes.byref(value))
        if result != qv.QUORVAN_OK:
            raise self._failure(state, QuorvanError, "reading register 0x%04X through target 0x%02X failed"
                                % (register, target), "quorvan_read_register", result)
        return value.value

    def write_register(self, sensor, target, register, value):
        state = self._state("quorvan_write_register")
        with state.call("quorvan_write_register") as pointer:
            result = self.lib.quorvan_write_register(pointer, target, register, value)
        if result != qv.QUORVAN_OK:
            raise self._failure(state, QuorvanError, "writing register 0x%04X through target 0x%02X failed"
                                % (register, target), "quorvan_write_register", result)


def clock_ns():
    """Now, in nanoseconds of the handle library's monotonic clock, on which Frame.arrival_ns is read."""
    return load_handle_library().quorvan_clock_ns()


@dataclass(frozen=True)
class SensorEvent:
    """A sensor that arrived or left, as wait_event() reports it."""

    kind: str  # "arrived" or "left"
    serial: str  # six hex digits, or "------" when it could not be read
    path: str
    index: int  # an arrival's place in the list when it was seen; -1 for a removal
    time_ns: int  # when it was seen, on clock_ns()'s clock

    def __str__(self):
        return "%s %s %s" % (self.kind, self.serial, self.path)


def wait_event(timeout=None):
    """The next sensor to arrive or leave, waiting up to ``timeout`` seconds
    (None: without end); None when none did in time. The first call of the
    process takes the sensors present as known. Any thread may wait; each
    change goes to one waiter."""
    lib = load_handle_library()
    if timeout is not None and timeout < 0:
        raise ValueError("timeout must be at least 0, got %r" % (timeout,))
    record = EventRecord()
    while True:
        ms = 0xFFFFFFFF - 1 if timeout is None else min(int(timeout * 1000), 0xFFFFFFFF - 1)
        result = lib.quorvan_wait_event(ctypes.byref(record), ms)
        if result == qv.QUORVAN_OK:
            kind = "arrived" if record.kind == qv.QUORVAN_EVENT_ARRIVED else "left"
            return SensorEvent(kind, record.serial.decode("ascii", "replace"), _decode_path(record.path),
                               record.index, record.time_ns)
        if result != qv.QUORVAN_ERROR_TIMEOUT:
            raise QuorvanError("waiting for a sensor to arrive or leave failed: %s (quorvan_wait_event returned %d)"
                               % (lib.result_text(result), result), "quorvan_wait_event", result)
        if timeout is not None:
            return None


def events(timeout=None):
    """Yields each sensor that arrives or leaves, as SensorEvent records;
    ends once none did for ``timeout`` seconds (None: never)."""
    while True:
        event = wait_event(timeout)
        if event is None:
            return
        yield event
