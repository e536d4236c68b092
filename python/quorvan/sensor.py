"""The Sensor class: the library's functions as Python methods."""
import ctypes
import operator
from dataclasses import dataclass

import numpy as np

from ._library import load_library
from .errors import BadFrameError, FrameTimeoutError, NoDeviceError, QuorvanError, SettingError

H_SHAPE = (240, 320)
KN_SHAPE = (120, 160)

# Results of the image functions.
_IMAGE_ERRORS = {
    1: (FrameTimeoutError, "no frame within 200 ms"),
    2: (NoDeviceError, "no device open"),
    3: (BadFrameError, "a frame word lacked its tag bit"),
}
# Failure values of the mode queries.
_SLEEP_FAILED = 4
_SPEED_FAILED = 99
_FREQ_FAILED = 4
_SERIAL_FAILED = "------"


@dataclass(frozen=True)
class SensorInfo:
    version: str
    serial_number: str
    sleep_mode: int
    speed_mode: int
    frequency_mode: int


def _byte(name, value, limit):
    value = operator.index(value)
    if not 0 <= value <= limit:
        raise ValueError("%s must be 0..0x%X, got %r" % (name, limit, value))
    return value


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


class Sensor:
    """One Quorvan depth and intensity sensor.

    Use it as a context manager, which opens the sensor (starting its image
    stream) and closes it again::

        with Sensor() as sensor:
            k, n = sensor.capture_kn()

    Every failure result of the library raises a QuorvanError subclass that
    carries the function and its result.

    Threads: the device is used from one thread at a time. The library keeps
    process-wide state (one device handle, one stopwatch for all timed waits,
    one serial text buffer) and the driver pairs the two requests of a
    register read by their order alone. This class therefore serialises its
    calls with a lock shared by every Sensor of the process, so a call from a
    second thread waits until the first one is done; it does not make
    interleaved use meaningful (one thread may close the sensor under
    another). Keep one Sensor and use it from one thread at a time.
    """

    def __init__(self, library=None):
        self._lib = library if library is not None else load_library()
        self._lock = self._lib.lock
        self._open = False

    # --- connection --------------------------------------------------------

    def open(self):
        """Finds and opens the sensor and starts its image stream."""
        with self._lock:
            result = self._lib.InitImageDriver()
            if result == 2:
                raise NoDeviceError("no Quorvan sensor found", "InitImageDriver", result)
            if result != 0:
                raise QuorvanError("the sensor was found but cannot be used (result %d)" % result,
                                   "InitImageDriver", result)
            self._open = True
        return self

    def close(self):
        """Stops the image stream and closes the sensor; does nothing if it is not open.

        If the close fails the sensor stays open and close() may be called again.
        """
        with self._lock:
            if not self._open:
                return
            result = self._lib.FreeImageDriver()
            if result != 0:
                # The library keeps the handle, so close() may be tried again.
                raise QuorvanError("closing the sensor failed (result %d)" % result, "FreeImageDriver", result)
            self._open = False

    @property
    def is_open(self):
        return self._open

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "<quorvan.Sensor %s, library %s>" % ("open" if self._open else "closed", self._lib.path)

    def _require_open(self, function):
        if not self._open:
            raise NoDeviceError("the sensor is not open: call open() or use 'with Sensor() as sensor'", function)

    # --- identity and modes ------------------------------------------------

    @property
    def version(self):
        """The library's version text, such as "01.00.0E" (needs no open sensor)."""
        with self._lock:
            return self._lib.GetDLLversion().decode("ascii")

    @property
    def serial_number(self):
        """The sensor's serial number: six hexadecimal digits."""
        with self._lock:
            self._require_open("Serialnum")
            text = self._lib.Serialnum().decode("ascii")
        if text == _SERIAL_FAILED:
            raise QuorvanError("the serial number could not be read", "Serialnum", text)
        return text

    def _query(self, function, failed, what):
        with self._lock:
            self._require_open(function)
            value = getattr(self._lib, function)()
        if value == failed:
            raise SettingError("the %s could not be read" % what, function, value)
        return value

    @property
    def sleep_mode(self):
        """0 awake, 1 asleep."""
        return self._query("Sleepmode", _SLEEP_FAILED, "sleep mode")

    @property
    def speed_mode(self):
        """Frames per second: 15, 20, 25 or 30."""
        return self._query("Speedmode", _SPEED_FAILED, "speed mode")

    @property
    def frequency_mode(self):
        """0, 1 or 2."""
        return self._query("Freqmode", _FREQ_FAILED, "frequency mode")

    @property
    def info(self):
        """Version, serial number and the three modes, read now."""
        return SensorInfo(self.version, self.serial_number, self.sleep_mode, self.speed_mode, self.frequency_mode)

    def _change(self, function, mode, what):
        mode = operator.index(mode)
        if not -2**31 <= mode < 2**31:
            raise ValueError("%s %r is out of range" % (what, mode))
        with self._lock:
            self._require_open(function)
            result = getattr(self._lib, function)(mode)
        if result != 0:
            raise SettingError("setting the %s to %d failed: rejected, or not read back equal" % (what, mode),
                               function, result)

    def set_sleep(self, mode):
        """Puts the sensor to sleep (1) or wakes it (0)."""
        self._change("ChangeSleep", mode, "sleep mode")

    def set_speed(self, fps):
        """Sets the frame rate: 15, 20, 25 or 30 frames per second."""
        self._change("ChangeSpeed", fps, "speed mode")

    def set_freq(self, mode):
        """Sets the frequency mode: 0, 1 or 2."""
        self._change("ChangeFreq", mode, "frequency mode")

    def init_defaults(self):
        """Loads the default parameters: frequency 0, speed 20, the default sleep mode."""
        with self._lock:
            self._require_open("InitPara")
            result = self._lib.InitPara()
        if result != 0:
            raise SettingError("loading the default parameters failed", "InitPara", result)

    # --- images ------------------------------------------------------------

    def _check_image(self, function, result):
        if result != 0:
            kind, why = _IMAGE_ERRORS.get(result, (QuorvanError, "unknown result"))
            raise kind("%s: %s (result %d)" % (function, why, result), function, result)

    def capture_k(self, out=None):
        """One depth image, 120 x 160 uint16 samples of 0..1500.

        `out`, when given, is a C-contiguous uint16 array of that shape to fill.
        """
        k = _image(out, KN_SHAPE, "out")
        with self._lock:
            self._require_open("GetImageK")
            self._check_image("GetImageK", self._lib.GetImageK(_pointer(k)))
        return k

    def capture_kn(self, out_k=None, out_n=None):
        """Depth and intensity of one frame: two 120 x 160 uint16 arrays (K 0..1500, N 0..255)."""
        k = _image(out_k, KN_SHAPE, "out_k")
        n = _image(out_n, KN_SHAPE, "out_n")
        if np.shares_memory(k, n):
            raise ValueError("out_k and out_n must not overlap")
        with self._lock:
            self._require_open("GetImageKN")
            self._check_image("GetImageKN", self._lib.GetImageKN(_pointer(k), _pointer(n)))
        return k, n

    def capture_h(self, out=None):
        """One H image, 240 x 320 uint16 samples of 0..1023."""
        h = _image(out, H_SHAPE, "out")
        with self._lock:
            self._require_open("GetImageH")
            self._check_image("GetImageH", self._lib.GetImageH(_pointer(h)))
        return h

    def start_stream(self):
        """Starts the image stream (open() already does)."""
        self._stream("IsoStreamStart")

    def stop_stream(self):
        """Stops the image stream; captures then time out until it is started again."""
        self._stream("IsoStreamStop")

    def _stream(self, function):
        with self._lock:
            self._require_open(function)
            if getattr(self._lib, function)() != 1:
                raise QuorvanError("%s failed" % function, function, 0)

    # --- registers ---------------------------------------------------------

    def read_register(self, target, register):
        """Reads one register byte through a bus target (0x51 reads the sensor's registers)."""
        target = _byte("target", target, 0xFF)
        register = _byte("register", register, 0xFFFF)
        value = ctypes.c_uint8(0)
        with self._lock:
            self._require_open("RegisterRead")
            result = self._lib.RegisterRead(target, register, ctypes.byref(value))
        if result != 1:
            raise QuorvanError("reading register 0x%04X through target 0x%02X failed" % (register, target),
                               "RegisterRead", result)
        return value.value

    def write_register(self, target, register, value):
        """Writes one register byte through a bus target (0x50 writes the sensor's registers)."""
        target = _byte("target", target, 0xFF)
        register = _byte("register", register, 0xFFFF)
        value = _byte("value", value, 0xFF)
        with self._lock:
            self._require_open("RegisterWrite")
            result = self._lib.RegisterWrite(target, register, value)
        if result != 1:
            raise QuorvanError("writing register 0x%04X through target 0x%02X failed" % (register, target),
                               "RegisterWrite", result)
