"""Exceptions for the failure results of the library's functions.

Every exception the package raises for a failed call is a QuorvanError. An
argument the library would refuse raises ValueError instead, before any call.
"""


class QuorvanError(Exception):
    """A library call failed.

    ``function`` is the name of the library function that failed (for example
    ``"GetImageKN"``) and ``result`` the value it returned (an ``int``, or the
    failure text ``"------"`` of ``Serialnum``); ``result`` is ``None`` when
    the package refused the call before making it. ``reason``, where the
    package could tell why, is a short keyword: ``"asleep"``, ``"no answer"``,
    ``"stream stopped"``, ``"not found"``, ``"not open"``; else ``None``.
    """

    def __init__(self, message, function=None, result=None, reason=None):
        super().__init__(message)
        self.function = function
        self.result = result
        self.reason = reason


class NoDeviceError(QuorvanError):
    """No sensor was found, or the sensor is not open."""


class FrameTimeoutError(QuorvanError):
    """No frame arrived within the library's frame wait (200 ms).

    ``reason`` tells why where the package could find out: ``"asleep"`` (the
    sensor is in sleep mode and sends no frames), ``"stream stopped"`` (the
    image stream was stopped through this package), ``"no answer"`` (the
    sensor answers no register read either: unplugged, or its driver gone).
    """


class BadFrameError(QuorvanError):
    """A frame held a word without its tag bit; the image is incomplete."""


class SettingError(QuorvanError):
    """A mode could not be read, or a change was not written and read back equal."""
