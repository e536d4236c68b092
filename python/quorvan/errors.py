"""Exceptions for the failure results of the library's functions."""


class QuorvanError(Exception):
    """A library call failed.

    ``function`` is the name of the library function that failed (for example
    ``"GetImageKN"``) and ``result`` the value it returned (an ``int``, or the
    failure text ``"------"`` of ``Serialnum``); ``result`` is ``None`` when
    the package refused the call before making it.
    """

    def __init__(self, message, function=None, result=None):
        super().__init__(message)
        self.function = function
        self.result = result


class NoDeviceError(QuorvanError):
    """No sensor was found, or the sensor is not open."""


class FrameTimeoutError(QuorvanError):
    """No frame arrived within the library's frame wait (200 ms)."""


class BadFrameError(QuorvanError):
    """A frame held a word without its tag bit; the image is incomplete."""


class SettingError(QuorvanError):
    """A mode could not be read, or a change was not written and read back equal."""
