"""Python access to the Quorvan USB depth and intensity sensor.

    import quorvan
    with quorvan.Sensor() as sensor:
        print(sensor.info)
        k, n = sensor.capture_kn()          # numpy uint16, 120 x 160 each
        for frame in sensor.frames(10):     # Frame records with their images
            print(frame.index, frame.wait, frame.k.mean())

The library is loaded from QUORVAN_LIBRARY (a path) when it is set, else from
the package's own copy (a wheel carries it), else from the system; on Windows
the DLL of the Python process's own bitness. On Linux, libQuorvandll.so
drives the built-in simulated sensor: see quorvan.simulator.

Every Sensor of a process shares the library's one device connection; see
Sensor's documentation.
"""
from . import _header as header
from ._library import decorated_name, load_library
from ._version import __version__
from .errors import BadFrameError, FrameTimeoutError, NoDeviceError, QuorvanError, SettingError
from .sensor import (FRAME_WAIT, H_SHAPE, KN_SHAPE, Frame, FrequencyMode, Sensor, SensorInfo, SleepMode,
                     SpeedMode)

__all__ = [
    "Sensor", "SensorInfo", "Frame", "SleepMode", "SpeedMode", "FrequencyMode",
    "H_SHAPE", "KN_SHAPE", "FRAME_WAIT", "DLL_VERSION", "header",
    "QuorvanError", "NoDeviceError", "FrameTimeoutError", "BadFrameError", "SettingError",
    "load_library", "decorated_name", "library_path", "__version__",
]

DLL_VERSION = header.QV_DLL_VERSION
"""The version text of the library this package was made with (Sensor().version reads the loaded one's)."""


def library_path():
    """The path (or name) from which the library was loaded; loads it if needed."""
    return load_library().path
