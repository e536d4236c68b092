"""Exceptions for the failure results of the library's functions.

Every exception the package raises for a failed call is a QuorvanError. An
argument the library would refuse raises ValueError instead, before any call.
"""


class QuorvanError(Exception):
    """A library call failed.

    ``function`` is the name of the library function that failed (for example
    ``"GetImageKN"``) and ``result`` the value it returned (an ``int``, or the
    failure text ``"------"`` of ``Serialnum``); ``result`` is ``None`` when
    the package refused the call before making it. For a Sensor opened by
    serial number, index or path these are the handle library's function
    (``"quorvan_grab_kn"``) and its negative QUORVAN_ERROR_ result.
    ``reason``, where the package could tell why, is a short keyword:
    ``"asleep"``, ``"no answer"``, ``"unplugged"``, ``"stream stopped"``,
    ``"end of recording"``, ``"wrong kind"``, ``"not found"``, ``"not open"``,
    ``"in use"``, ``"closed"``, ``"remote"``; else ``None``. The words of the first six are
    the tool's (quorvan/_reasons.py).
    """

    def __init__(self, message, function=None, result=None, reason=None):
        super().__init__(message)
        self.function = function
        self.result = result
        self.reason = reason


class NoDeviceError(QuorvanError):
    """No sensor was found, or the sensor is not open (``reason`` ``"closed"``:
    closed by another thread while the call was on its way)."""


class SensorNotFoundError(NoDeviceError):
    """No sensor present has the serial number, index or path asked for.

    ``present`` holds the sensors that are (quorvan.SensorEntry records, as
    quorvan.sensors() gives them), and the message lists their serial
    numbers.
    """

    def __init__(self, message, function=None, result=None, reason="not found", present=()):
        super().__init__(message, function, result, reason)
        self.present = tuple(present)


class SensorInUseError(QuorvanError):
    """The sensor is open already: through another Sensor of this process, or
    by another program (``holder`` says which: ``"this process"`` or
    ``"another program"``). ``reason`` is ``"in use"``."""

    def __init__(self, message, function=None, result=None, holder=None):
        super().__init__(message, function, result, "in use")
        self.holder = holder


class FrameTimeoutError(QuorvanError):
    """No frame arrived within the library's frame wait (200 ms).

    ``reason`` tells why where the package could find out: ``"asleep"`` (the
    sensor is in sleep mode and sends no frames), ``"stream stopped"`` (the
    image stream was stopped through this package), ``"no answer"`` (the
    sensor answers no register read either), ``"unplugged"`` (a Sensor opened
    by serial, index or path that the system lists no more), and on a
    recording that simulator.replay() serves ``"end of recording"`` (every
    frame was served) or ``"wrong kind"`` (it holds none of the kind asked).
    """


class BadFrameError(QuorvanError):
    """A frame held a word without its tag bit; the image is incomplete."""


class SettingError(QuorvanError):
    """A mode could not be read, or a change was not written and read back equal."""


class ReadOnlyError(QuorvanError):
    """A setting, a register write or a stream start or stop on a sensor on
    the network (quorvan.open_remote()), which reads only: nothing is sent to
    the sensor. ``reason`` is ``"remote"``."""

    def __init__(self, message, function=None, result=None, reason="remote"):
        super().__init__(message, function, result, reason)


class NetworkError(QuorvanError):
    """The network library (quorvan_net, beside the handle library) or DDS
    could not be loaded or started."""
