"""Python access to the Quorvan USB depth and intensity sensor.

    import quorvan
    with quorvan.Sensor() as sensor:
        print(sensor.info)
        k, n = sensor.capture_kn()          # numpy uint16, 120 x 160 each
        for frame in sensor.frames(10):     # Frame records with their images
            print(frame.index, frame.wait, frame.k.mean())

Several sensors, each from a thread of its own if you like:

    for entry in quorvan.sensors():         # index, serial, path, simulated, in_use
        print(entry)
    with quorvan.Sensor(serial="1A2B3C") as a, quorvan.Sensor(index=1) as b:
        ...

Sensor() without arguments drives the default sensor through Quorvandll (the
21 functions over one process-wide device, shared by every such Sensor);
Sensor(serial=..., index=... or path=...) opens one sensor through the handle
library (quorvan.h); quorvan.list_remote() and quorvan.open_remote(serial)
find and open a sensor that `quorvan publish` publishes on the network, as a
Sensor that reads only. Each library is loaded on first use, from its
environment variable (QUORVAN_LIBRARY, QUORVAN_HANDLE_LIBRARY) when it is
set, else from the package's own copy (a wheel carries both), else from the
system; on Windows the DLL of the Python process's own bitness. On Linux the
libraries drive built-in simulated sensors: see quorvan.simulator.
"""
from . import _header as header
from ._handles import SensorEntry, SensorEvent, clock_ns, events, sensors, wait_event
from ._remote import RemoteCounts, RemoteEntry, list_remote, open_remote
from ._library import decorated_name, load_handle_library, load_library
from ._version import __version__
from .depth import (CalibrationError, Intrinsics, calibration_folder, calibration_for, calibration_path,
                    default_intrinsics, deproject, load_calibration)
from . import filters
from .settings import SettingsFileError
from .errors import (BadFrameError, FrameTimeoutError, NetworkError, NoDeviceError, QuorvanError, ReadOnlyError,
                     SensorInUseError, SensorNotFoundError, SettingError)
from .sensor import (FRAME_WAIT, H_SHAPE, KN_SHAPE, Frame, FrequencyMode, Sensor, SensorInfo, SleepMode,
                     SpeedMode)

__all__ = [
    "Sensor", "SensorInfo", "Frame", "SleepMode", "SpeedMode", "FrequencyMode",
    "sensors", "SensorEntry", "clock_ns", "wait_event", "events", "SensorEvent",
    "H_SHAPE", "KN_SHAPE", "FRAME_WAIT", "DLL_VERSION", "header",
    "QuorvanError", "NoDeviceError", "FrameTimeoutError", "BadFrameError", "SettingError",
    "SensorNotFoundError", "SensorInUseError", "SettingsFileError", "ReadOnlyError", "NetworkError",
    "list_remote", "open_remote", "RemoteEntry", "RemoteCounts",
    "load_library", "load_handle_library", "decorated_name", "library_path", "__version__",
    "Intrinsics", "CalibrationError", "default_intrinsics", "load_calibration", "calibration_for",
    "calibration_folder", "calibration_path", "deproject", "filters",
]

DLL_VERSION = header.QV_DLL_VERSION
"""The version text of the library this package was made with (Sensor().version reads the loaded one's)."""


def library_path():
    """The path (or name) from which the library was loaded; loads it if needed."""
    return load_library().path
