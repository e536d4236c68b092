"""The Sensor class: the library's functions as Python methods.

A Sensor has one of two backends. ``Sensor()`` drives the one process-wide
device of Quorvandll's 21 functions, as it always has; ``Sensor(serial=...)``,
``Sensor(index=...)`` and ``Sensor(path=...)`` open that one sensor through
the handle library (quorvan.h). Everything above the backend (argument
checks, images, frames(), the exceptions) is the same for both.
"""
import ctypes
import enum
import operator
import time
import weakref
from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import _handles, _reasons
from . import _header as qv
from ._library import load_library
from .errors import BadFrameError, FrameTimeoutError, NoDeviceError, QuorvanError, SettingError

H_SHAPE = (qv.QV_H_HEIGHT, qv.QV_H_WIDTH)
"""Shape of an H image: 240 rows of 320 samples, 0..1023."""
KN_SHAPE = (qv.QV_KN_HEIGHT, qv.QV_KN_WIDTH)
"""Shape of a K (depth, 0..1500) or N (intensity, 0..255) image: 120 rows of 160 samples."""


class SleepMode(enum.IntEnum):
    """The sensor's sleep mode. Asleep, the sensor sends no frames."""

    AWAKE = qv.QV_SLEEP_AWAKE
    ASLEEP = qv.QV_SLEEP_ASLEEP


class SpeedMode(enum.IntEnum):
    """The frame rate, in frames per second."""

    FPS_15 = qv.QV_SPEED_15
    FPS_20 = qv.QV_SPEED_20
    FPS_25 = qv.QV_SPEED_25
    FPS_30 = qv.QV_SPEED_30


class FrequencyMode(enum.IntEnum):
    """The sensor's frequency mode."""

    MODE_0 = qv.QV_FREQ_0
    MODE_1 = qv.QV_FREQ_1
    MODE_2 = qv.QV_FREQ_2


FRAME_WAIT = qv.QV_FRAME_WAIT_MS / 1000.0
"""How long the library waits for a frame before it reports a timeout, in seconds."""

# What each failure result of the image calls means.
_IMAGE_ERRORS = {
    qv.QV_IMAGE_TIMEOUT: (FrameTimeoutError, "no frame within %d ms" % qv.QV_FRAME_WAIT_MS),
    qv.QV_IMAGE_NO_DEVICE: (NoDeviceError, "no device open"),
    qv.QV_IMAGE_BAD_WORD: (BadFrameError, "a frame word lacked its tag bit"),
}

# The sensor's sleep register, read through the target of its setting
# registers: the one read that tells whether the sensor answers at all.
_SLEEP_REGISTER = (0x51, 0x7022)

_KINDS = {
    # kind: (library function, images)
    "k": ("GetImageK", ("k",)),
    "kn": ("GetImageKN", ("k", "n")),
    "h": ("GetImageH", ("h",)),
}

# The mode queries and changes: (query, its failure value, change).
_MODES = {
    "sleep": ("Sleepmode", qv.QV_SLEEP_UNKNOWN, "ChangeSleep"),
    "speed": ("Speedmode", qv.QV_SPEED_UNKNOWN, "ChangeSpeed"),
    "frequency": ("Freqmode", qv.QV_FREQ_UNKNOWN, "ChangeFreq"),
}


@dataclass(frozen=True)
class SensorInfo:
    """The library's version, the sensor's serial number and its three modes."""

    version: str
    serial_number: str
    sleep_mode: int
    speed_mode: int
    frequency_mode: int


@dataclass(frozen=True, eq=False)
class Frame:
    """One frame from Sensor.frames(): its images and its record.

    ``index`` counts the frames of the iteration from 0, every image call
    counting, as the quorvan tool numbers frames (frames.csv, picture names,
    ``record --change``) and recordings do; ``time`` is the
    moment the library returned it, on the ``time.monotonic()`` clock;
    ``wait`` how long the call took, in seconds (at most about
    ``FRAME_WAIT`` plus one poll for a frame that arrived); ``result`` the
    image call's result in the codes of Quorvandll.h for every Sensor (0 for
    a complete frame, else 1 timeout, 3 corrupt frame, which are yielded
    only with ``on_error="yield"``). ``k``, ``n`` and ``h`` are the images of
    the kind asked for (numpy uint16 arrays), the others None. After a
    timeout the images are all zero; after a corrupt frame they hold the
    samples decoded before the bad word.

    A Sensor opened by serial number, index or path also gives the handle
    library's frame record: ``sequence``, the number of the grab on that
    sensor since it was opened (counting every grab, whatever its result),
    and ``arrival_ns``, when the frame was read, in nanoseconds of the
    library's monotonic clock (``quorvan.clock_ns()``). Both are None for
    ``Sensor()``.
    """

    index: int
    time: float
    wait: float
    result: int
    k: Optional[np.ndarray] = None
    n: Optional[np.ndarray] = None
    h: Optional[np.ndarray] = None
    sequence: Optional[int] = None
    arrival_ns: Optional[int] = None

    @property
    def ok(self):
        """True for a complete frame."""
        return self.result == qv.QV_IMAGE_OK

    def __repr__(self):
        # The record and the images' shapes: the samples themselves would run to thousands of lines.
        images = ", ".join("%s=%dx%d" % (name, image.shape[1], image.shape[0])
                           for name, image in (("k", self.k), ("n", self.n), ("h", self.h)) if image is not None)
        record = "" if self.sequence is None else ", sequence=%d, arrival_ns=%d" % (self.sequence, self.arrival_ns)
        return "Frame(index=%d, result=%d%s, wait=%.1f ms%s, %s)" % (
            self.index, self.result, " ok" if self.ok else "", self.wait * 1e3, record, images or "no images")

    def points(self, intensity=False, intrinsics=None):
        """The K image's points in metres (quorvan.deproject): N x 3 float32, the samples that are no
        distance (K = 0, K = 1500) left out; with ``intensity`` N x 4, the N sample as the fourth
        column. ``intrinsics`` defaults to the default calibration (quorvan.calibration_for gives a
        sensor's own)."""
        if self.k is None:
            raise ValueError("a frame of K and N images has points; this one holds %s"
                             % ("an H image" if self.h is not None else "no image"))
        from .depth import deproject
        return deproject(self.k, intrinsics, self.n if intensity else None)


def _byte(name, value, limit):
    value = operator.index(value)
    if not 0 <= value <= limit:
        raise ValueError("%s must be 0..0x%X, got %r" % (name, limit, value))
    return value


def _mode(enum_type, value, what):
    """The mode for a value the library accepts; ValueError for any other."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an int or a %s, got %r" % (what, enum_type.__name__, value)) from None
    if isinstance(value, bool) and enum_type is not SleepMode:
        raise TypeError("%s must be an int or a %s, got %r" % (what, enum_type.__name__, value))
    try:
        return enum_type(number)
    except ValueError:
        allowed = ", ".join(str(int(m)) for m in enum_type)
        raise ValueError("%s must be one of %s (%s), got %r" % (what, allowed, enum_type.__name__, value)) from None


def _image(out, shape, name):
    """A new image, or `out` after checking that the library may write it."""
    if out is None:
        return np.zeros(shape, dtype=np.uint16)
    if not isinstance(out, np.ndarray) or out.dtype != np.uint16 or out.shape != shape:
        raise ValueError("%s must be a numpy uint16 array of shape %s" % (name, shape))
    if not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError("%s must be C-contiguous and writeable" % name)
    return out


def _pointer(array):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_uint16))


class _Device:
    """The library's one device connection, shared by every Sensor of the process.

    The library holds a single device handle per process, so two Sensors are
    two users of one device: the first open opens it, the last close closes
    it. Every use goes through the library's lock.
    """

    def __init__(self, lib):
        self.lib = lib
        self.lock = lib.lock
        self.users = weakref.WeakSet()
        self.streaming = False

    def join(self, sensor):
        # Opens of both kinds of Sensor take the open lock first, then this one.
        with _handles.open_lock, self.lock:
            if sensor in self.users:
                return
            if not self.users:
                _handles.refuse_if_default_held()
                result = self.lib.InitImageDriver()
                if result == qv.QV_DRIVER_NOT_FOUND:
                    raise NoDeviceError("no Quorvan sensor found (InitImageDriver returned %d): is it plugged "
                                        "in and its driver installed?" % result,
                                        "InitImageDriver", result, "not found")
                if result != qv.QV_DRIVER_READY:
                    raise QuorvanError("the Quorvan sensor was found but cannot be used (InitImageDriver "
                                       "returned %d): it could not be opened, or its image stream did not "
                                       "start; another process may hold it" % result,
                                       "InitImageDriver", result)
                self.streaming = True
            self.users.add(sensor)

    def leave(self, sensor):
        with self.lock:
            if sensor not in self.users:
                return
            if len(self.users) == 1:
                result = self.lib.FreeImageDriver()
                if result != qv.QV_FREE_CLOSED:
                    # The library keeps the handle, so the close may be tried again.
                    raise QuorvanError("closing the sensor failed (FreeImageDriver returned %d); it stays open"
                                       % result, "FreeImageDriver", result)
                self.streaming = False
            self.users.discard(sensor)

    def close_all(self):
        """Closes the device whoever holds it; every Sensor is closed afterwards."""
        with self.lock:
            self.users = weakref.WeakSet()
            self.streaming = False
            return self.lib.FreeImageDriver()


_devices = weakref.WeakKeyDictionary()


def _device(lib):
    with lib.lock:
        device = _devices.get(lib)
        if device is None:
            device = _devices[lib] = _Device(lib)
        return device


def _legacy_open():
    """The Quorvandll library whose one device a Sensor() of this process holds open, else None."""
    for lib, device in list(_devices.items()):
        if device.users:
            return lib
    return None


_handles.legacy_open = _legacy_open


class _Quorvandll:
    """Sensor() with no arguments: the 21 functions over Quorvandll's one device.

    Every call takes the library's lock: the library keeps process-wide state
    (one device handle, one stopwatch, one serial text buffer).
    """

    def __init__(self, library):
        self.lib = library if library is not None else load_library()
        self.lock = self.lib.lock
        self.device = _device(self.lib)

    def describe(self):
        return "library %s" % self.lib.path

    @property
    def path(self):
        return None

    def open(self, sensor):
        self.device.join(sensor)

    def close(self, sensor):
        self.device.leave(sensor)

    def is_open(self, sensor):
        return sensor in self.device.users

    def require_open(self, sensor, function):
        if not self.is_open(sensor):
            raise NoDeviceError("the sensor is not open: call open() or use 'with Sensor() as sensor'",
                                function, None, "not open")

    def no_answer(self):
        """True when the sensor answers no register read (checked after a failure).

        Sleepmode() alone cannot tell: its failure value also stands for a
        register that answers with no known mode.
        """
        byte = ctypes.c_uint8(0)
        for _ in range(qv.QV_SETTING_ATTEMPTS):
            if self.lib.RegisterRead(_SLEEP_REGISTER[0], _SLEEP_REGISTER[1], ctypes.byref(byte)) == qv.QV_REQUEST_OK:
                return False
        return True

    def version(self):
        with self.lock:
            return self.lib.GetDLLversion().decode("ascii")

    def serial(self, sensor):
        with self.lock:
            self.require_open(sensor, "Serialnum")
            text = self.lib.Serialnum().decode("ascii")
            if text == qv.QV_SERIAL_UNKNOWN:
                raise QuorvanError("the serial number could not be read in %d attempts"
                                   % qv.QV_SETTING_ATTEMPTS, "Serialnum", text)
        return text

    def query(self, sensor, mode, what):
        function, failed, _ = _MODES[mode]
        with self.lock:
            self.require_open(sensor, function)
            value = getattr(self.lib, function)()
        if value == failed:
            raise SettingError("the %s could not be read (%s returned %d): the sensor did not answer, "
                               "or its registers hold no known mode" % (what, function, value),
                               function, value)
        return value

    def change(self, sensor, mode, value, what):
        function = _MODES[mode][2]
        with self.lock:
            self.require_open(sensor, function)
            result = getattr(self.lib, function)(int(value))
            if result == qv.QV_SETTING_OK:
                return
            if self.no_answer():
                why, reason = _reasons.text("no answer"), "no answer"
            else:
                why = ("the sensor did not take it within %d attempts (not read back equal, or a handshake "
                       "of %d ms ran out while it was asleep)" % (qv.QV_SETTING_ATTEMPTS, qv.QV_HANDSHAKE_WAIT_MS))
                reason = None
        raise SettingError("setting the %s to %d failed: %s" % (what, value, why), function, result, reason)

    def defaults(self, sensor):
        with self.lock:
            self.require_open(sensor, "InitPara")
            result = self.lib.InitPara()
        if result != qv.QV_SETTING_OK:
            raise SettingError("loading the default parameters failed (InitPara returned %d)" % result,
                               "InitPara", result)

    def explain(self, function, result):
        """The exception for a failed image call, with the reason where the sensor tells it."""
        kind, why = _IMAGE_ERRORS.get(result, (QuorvanError, "unknown result"))
        reason, hint = None, None
        if result == qv.QV_IMAGE_TIMEOUT:
            replayed = self._replay_reason(function)
            if not self.device.streaming:
                reason, hint = "stream stopped", "start_stream()"
            elif replayed is not None:
                reason = replayed
            else:
                sleep = self.lib.Sleepmode()
                if sleep == qv.QV_SLEEP_ASLEEP:
                    reason, hint = "asleep", "set_sleep(SleepMode.AWAKE)"
                elif sleep == qv.QV_SLEEP_UNKNOWN and self.no_answer():
                    reason, hint = "no answer", None
            if reason is not None:
                why += ": " + _reasons.text(reason, hint)
        return kind("%s: %s (result %d)" % (function, why, result), function, result, reason)

    @staticmethod
    def _replay_reason(function):
        # Only the simulator of this library replays; a real one never does.
        from . import simulator
        try:
            return simulator.replay_reason("H" if function == "GetImageH" else "KN")
        except OSError:
            return None

    def grab_function(self, kind):
        return _KINDS[kind][0]

    def session(self, sensor):
        return None

    def grab(self, sensor, kind, images, session=None):
        """One image call under the lock: (result, exception or None, frame record or None)."""
        function = _KINDS[kind][0]
        with self.lock:
            self.require_open(sensor, function)
            result = getattr(self.lib, function)(*(_pointer(a) for a in images))
            error = self.explain(function, result) if result != qv.QV_IMAGE_OK else None
        return result, error, None

    def stream(self, sensor, on):
        function = "IsoStreamStart" if on else "IsoStreamStop"
        with self.lock:
            self.require_open(sensor, function)
            if getattr(self.lib, function)() != qv.QV_REQUEST_OK:
                raise QuorvanError("%s failed: the driver refused the request" % function, function,
                                   qv.QV_REQUEST_FAILED)
            self.device.streaming = on

    def read_register(self, sensor, target, register):
        value = ctypes.c_uint8(0)
        with self.lock:
            self.require_open(sensor, "RegisterRead")
            result = self.lib.RegisterRead(target, register, ctypes.byref(value))
        if result != qv.QV_REQUEST_OK:
            raise QuorvanError("reading register 0x%04X through target 0x%02X failed" % (register, target),
                               "RegisterRead", result)
        return value.value

    def write_register(self, sensor, target, register, value):
        with self.lock:
            self.require_open(sensor, "RegisterWrite")
            result = self.lib.RegisterWrite(target, register, value)
        if result != qv.QV_REQUEST_OK:
            raise QuorvanError("writing register 0x%04X through target 0x%02X failed" % (register, target),
                               "RegisterWrite", result)


class Sensor:
    """The Quorvan depth and intensity sensor.

    Use it as a context manager, which opens the sensor (starting its image
    stream) and closes it again::

        with Sensor() as sensor:                 # the default sensor
            k, n = sensor.capture_kn()
        with Sensor(serial="1A2B3C") as sensor:  # one sensor of several
            k, n = sensor.capture_kn()

    Every failure result of the library raises a QuorvanError subclass that
    carries the function, its result and, where the package could tell, the
    reason. An argument the library would refuse raises ValueError before
    anything is sent to the sensor.

    ``Sensor()``, without arguments, drives the default sensor through
    Quorvandll's 21 functions, with one device per process: the library
    drives one sensor through one process-wide connection, and every such
    Sensor object is a user of it. The first open() opens the sensor, a
    second Sensor's open() joins the open connection, and only the last
    close() closes it, so closing one Sensor never leaves another in a false
    state. Modes set through one Sensor are the sensor's, seen by all. Every
    call takes a lock shared by all of them, because the library keeps
    process-wide state (one device handle, one stopwatch for all timed
    waits, one serial text buffer) and the driver pairs the two requests of
    a register read by their order alone: a call from a second thread waits
    until the first one is done.

    ``Sensor(serial=...)``, ``Sensor(index=...)`` or ``Sensor(path=...)``
    (exactly one of them; quorvan.sensors() lists what is present) opens that
    one sensor through the handle library, one object per open sensor: a
    second Sensor for a sensor open already raises SensorInUseError, and a
    serial number, index or path that no sensor has raises
    SensorNotFoundError listing the serial numbers present. The serial
    number is six hexadecimal digits (any case, leading zeros optional) or an
    int. Any thread may call on such a Sensor; the library serialises the
    calls on one sensor and runs calls on different sensors in parallel, so
    two sensors stream at their full rate from two threads. close() waits
    for a call in progress on another thread (at most one frame wait); a
    frames() loop on the closed sensor then raises NoDeviceError with the
    reason "closed", and calls after close() the reason "not open". An
    unplugged sensor fails on its own Sensor only.

    The default sensor is the first of quorvan.sensors() (index 0). While a
    Sensor() holds it, Sensor(index=0) (or its serial or path) raises
    SensorInUseError, and the other way round: Quorvandll's functions take
    no lock, and two ways into one sensor would interleave its requests.
    """

    def __init__(self, library=None, *, serial=None, index=None, path=None):
        """``library``: a loaded Quorvandll for Sensor(), or handle library for the keyword forms (tests)."""
        selector = _handles.selector(serial, index, path)
        if selector is None:
            self._backend = _Quorvandll(library)
        else:
            self._backend = _handles.HandleSensor(selector, library)

    @classmethod
    def _with_backend(cls, backend):
        """A Sensor on a backend made elsewhere (quorvan.open_remote())."""
        sensor = cls.__new__(cls)
        sensor._backend = backend
        return sensor

    # --- connection --------------------------------------------------------

    def open(self):
        """Opens the sensor and starts its image stream; Sensor() joins the process's open connection.

        Returns the Sensor. Raises NoDeviceError when no sensor is found
        (SensorNotFoundError, listing those present, for a serial number,
        index or path), SensorInUseError when it is open already, and
        QuorvanError when it is found but cannot be used.
        """
        self._backend.open(self)
        return self

    def close(self):
        """Closes the sensor; for Sensor(), the last one to close stops the stream and closes the device.

        Does nothing if this Sensor is not open. If the close fails the
        sensor stays open and close() may be called again.
        """
        self._backend.close(self)

    @property
    def is_open(self):
        """True from a successful open() to close()."""
        return self._backend.is_open(self)

    @property
    def library(self):
        """The loaded library (its path in ``.path``, where it came from in ``.source``)."""
        return self._backend.lib

    @property
    def path(self):
        """The sensor's device path; None for Sensor(), which does not know it."""
        return self._backend.path

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "<quorvan.Sensor %s, %s>" % ("open" if self.is_open else "closed", self._backend.describe())

    # --- identity and modes ------------------------------------------------

    @property
    def version(self):
        """The library's version text (needs no open sensor): "01.00.0E" for Sensor(), the handle
        library's "major.minor.patch" for a Sensor opened by serial number, index or path."""
        return self._backend.version()

    @property
    def serial_number(self):
        """The sensor's serial number: six hexadecimal digits."""
        return self._backend.serial(self)

    @property
    def sleep_mode(self):
        """The sleep mode, a SleepMode (AWAKE or ASLEEP)."""
        return SleepMode(self._backend.query(self, "sleep", "sleep mode"))

    @property
    def speed_mode(self):
        """The frame rate, a SpeedMode (15, 20, 25 or 30 frames per second)."""
        return SpeedMode(self._backend.query(self, "speed", "speed mode"))

    @property
    def frequency_mode(self):
        """The frequency mode, a FrequencyMode (0, 1 or 2)."""
        return FrequencyMode(self._backend.query(self, "frequency", "frequency mode"))

    @property
    def info(self):
        """Version, serial number and the three modes, read now."""
        return SensorInfo(self.version, self.serial_number, self.sleep_mode, self.speed_mode, self.frequency_mode)

    def set_sleep(self, mode):
        """Puts the sensor to sleep (SleepMode.ASLEEP, 1) or wakes it (SleepMode.AWAKE, 0).

        ValueError for any other value. Asleep, the sensor sends no frames.
        """
        self._backend.change(self, "sleep", _mode(SleepMode, mode, "sleep mode"), "sleep mode")

    def set_speed(self, fps):
        """Sets the frame rate: a SpeedMode, or 15, 20, 25 or 30 frames per second (else ValueError)."""
        self._backend.change(self, "speed", _mode(SpeedMode, fps, "speed mode"), "speed mode")

    def set_freq(self, mode):
        """Sets the frequency mode: a FrequencyMode, or 0, 1 or 2 (else ValueError)."""
        self._backend.change(self, "frequency", _mode(FrequencyMode, mode, "frequency mode"), "frequency mode")

    def init_defaults(self):
        """Loads the default parameters: frequency mode 0, speed mode 20 and the sensor's default sleep mode."""
        self._backend.defaults(self)

    def set_follow(self, on):
        """Whether the sensor is taken up again after an unplug (on by default): while it is away its calls raise
        with reason "unplugged"; once the same serial number is back, at any port, the handle reopens it and
        sets again the stream and modes it had set. A sensor opened by serial, index or path only."""
        self._handle_backend("set_follow").set_follow(self, bool(on))

    @property
    def unplug_state(self):
        """(unplugged, replugs, missed): True while the sensor is known to be away, how often it was taken up
        again, and the frames it would have sent while away. A sensor opened by serial, index or path only."""
        return self._handle_backend("unplug_state").unplug_state(self)

    def remote_counts(self):
        """What a sensor of quorvan.open_remote() received: a RemoteCounts of the frames that passed the checks,
        the samples dropped as malformed and the frames its publisher sent that never arrived."""
        from ._remote import RemoteHandleSensor
        if not isinstance(self._backend, RemoteHandleSensor):
            raise QuorvanError("remote_counts is for a sensor of quorvan.open_remote(), not a local sensor",
                               "quorvan_remote_counts")
        return self._backend.remote_counts(self)

    def _handle_backend(self, what):
        if not isinstance(self._backend, _handles.HandleSensor):
            raise QuorvanError("%s is for a sensor opened by serial, index or path, not the default sensor" % what)
        return self._backend

    def save_settings(self, path):
        """Saves the sleep, speed and frequency modes into the settings file at `path` under the sensor's serial
        number, keeping what the file holds for other sensors (the file ``quorvan settings save`` writes)."""
        from . import settings
        settings.save(path, {self.serial_number: (int(self.sleep_mode), int(self.speed_mode),
                                                  int(self.frequency_mode))})

    def load_settings(self, path):
        """Sets the modes the settings file at `path` holds for this sensor: each is written and read back by
        the library, then all three are read once more. SettingsFileError for a file that is not a settings
        file or holds nothing for this sensor; SettingError when a mode does not read back."""
        from . import settings
        saved = settings.read(path)
        serial = self.serial_number
        if serial not in saved:
            raise settings.SettingsFileError("%s holds no settings for the sensor %s (it holds %s)"
                                             % (path, serial, ", ".join(saved) or "none"))
        sleep, speed, freq = saved[serial]
        # Awake before the other modes are written, asleep after them, so that every write reaches an awake
        # sensor.
        if sleep == 0:
            self.set_sleep(sleep)
        self.set_speed(speed)
        self.set_freq(freq)
        if sleep != 0:
            self.set_sleep(sleep)
        now = (int(self.sleep_mode), int(self.speed_mode), int(self.frequency_mode))
        if now != (sleep, speed, freq):
            raise SettingError("sensor %s reads (sleep, speed, frequency) %s after the load from %s, not %s"
                               % (serial, now, path, (sleep, speed, freq)))

    # --- images ------------------------------------------------------------

    def _capture(self, kind, images):
        _, error, _ = self._backend.grab(self, kind, images)
        if error:
            raise error

    def capture_k(self, out=None):
        """One depth image, 120 x 160 uint16 samples of 0..1500.

        `out`, when given, is a C-contiguous uint16 array of that shape to fill.
        """
        k = _image(out, KN_SHAPE, "out")
        self._capture("k", (k,))
        return k

    def capture_kn(self, out_k=None, out_n=None):
        """Depth and intensity of one frame: two 120 x 160 uint16 arrays (K 0..1500, N 0..255)."""
        k = _image(out_k, KN_SHAPE, "out_k")
        n = _image(out_n, KN_SHAPE, "out_n")
        if np.shares_memory(k, n):
            raise ValueError("out_k and out_n must not overlap")
        self._capture("kn", (k, n))
        return k, n

    def capture_h(self, out=None):
        """One H image, 240 x 320 uint16 samples of 0..1023."""
        h = _image(out, H_SHAPE, "out")
        self._capture("h", (h,))
        return h

    def frames(self, count=None, kind="kn", on_error="raise"):
        """Yields Frame records, one per image call, as the frames arrive.

        ``count`` frames, or without end for None; ``kind`` is "kn" (depth
        and intensity of one frame), "k" or "h". Each Frame carries new
        arrays. With ``on_error="raise"`` a failed frame raises its error (as
        capture_kn() would); with ``"yield"`` it is yielded with its result,
        and the iteration goes on. NoDeviceError is raised in either case.

            for frame in sensor.frames(100):
                print(frame.index, frame.wait, frame.k[60, 80])
        """
        if kind not in _KINDS:
            raise ValueError("kind must be one of %s, got %r" % (", ".join(sorted(_KINDS)), kind))
        if on_error not in ("raise", "yield"):
            raise ValueError("on_error must be 'raise' or 'yield', got %r" % (on_error,))
        if count is not None:
            count = operator.index(count)
            if count < 0:
                raise ValueError("count must be at least 0, got %d" % count)
        self._backend.require_open(self, self._backend.grab_function(kind))
        return self._frames(count, kind, on_error, self._backend.session(self))

    def _frames(self, count, kind, on_error, session):
        names = _KINDS[kind][1]
        shape = H_SHAPE if kind == "h" else KN_SHAPE
        index = 0
        while count is None or index < count:
            images = [np.zeros(shape, dtype=np.uint16) for _ in names]
            start = time.monotonic()
            result, error, record = self._backend.grab(self, kind, images, session)
            end = time.monotonic()
            if error is not None and (on_error == "raise" or isinstance(error, NoDeviceError)):
                raise error
            extra = {} if record is None else {"sequence": record.sequence, "arrival_ns": record.arrival_ns}
            yield Frame(index, end, end - start, result, **dict(zip(names, images)), **extra)
            index += 1

    def start_stream(self):
        """Starts the image stream (open() already does)."""
        self._backend.stream(self, True)

    def stop_stream(self):
        """Stops the image stream; captures then time out until it is started again."""
        self._backend.stream(self, False)

    # --- registers ---------------------------------------------------------

    def read_register(self, target, register):
        """Reads one register byte through a bus target (0x51 reads the sensor's registers)."""
        target = _byte("target", target, 0xFF)
        register = _byte("register", register, 0xFFFF)
        return self._backend.read_register(self, target, register)

    def write_register(self, target, register, value):
        """Writes one register byte through a bus target (0x50 writes the sensor's registers)."""
        target = _byte("target", target, 0xFF)
        register = _byte("register", register, 0xFFFF)
        value = _byte("value", value, 0xFF)
        self._backend.write_register(self, target, register, value)
