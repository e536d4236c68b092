"""Python access to the Quorvan USB depth and intensity sensor.

    import quorvan
    with quorvan.Sensor() as sensor:
        print(sensor.info)
        k, n = sensor.capture_kn()      # numpy uint16, 120 x 160 each

The library is found through the QUORVAN_LIBRARY variable (a path), else
beside this package, else by name (Quorvandll.dll on Windows, a 32-bit
Python is needed; libQuorvandll.so on Linux, where it drives the built-in
simulated sensor: see quorvan.simulator).

Use a Sensor from one thread at a time; see Sensor's documentation.
"""
from ._library import decorated_name, load_library
from .errors import BadFrameError, FrameTimeoutError, NoDeviceError, QuorvanError, SettingError
from .sensor import H_SHAPE, KN_SHAPE, Sensor, SensorInfo

__all__ = [
    "Sensor", "SensorInfo", "H_SHAPE", "KN_SHAPE",
    "QuorvanError", "NoDeviceError", "FrameTimeoutError", "BadFrameError", "SettingError",
    "load_library", "decorated_name", "library_path",
]


def library_path():
    """The path (or name) from which the library was loaded; loads it if needed."""
    return load_library().path
