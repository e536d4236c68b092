"""Finds and loads the two libraries and declares their functions for ctypes.

Quorvandll (the 21 functions over one process-wide device) serves ``Sensor()``;
quorvan (the handle API of quorvan.h) serves ``quorvan.sensors()`` and
``Sensor(serial=...)``, ``Sensor(index=...)``, ``Sensor(path=...)``. Each is
loaded on first use, so a program that uses one never needs the other.

Where Quorvandll is looked for, in order:

1. ``QUORVAN_LIBRARY``, the path of a library file. When it is set, nothing
   else is tried: a path that does not load is an error, not a reason to pick
   up some other copy.
2. The package's own copy, which a wheel carries: ``libQuorvandll.so`` on
   Linux; on Windows ``x64/Quorvandll.dll`` in a 64-bit Python and
   ``x86/Quorvandll.dll`` in a 32-bit one.
3. The system's, by name, as the platform's loader finds it (``Quorvandll.dll``
   on the DLL search path; ``libQuorvandll.so.1`` through the linker cache or
   ``LD_LIBRARY_PATH``).

A process loads the DLL of its own bitness only. The 32-bit DLL exports its
stdcall functions under their decorated names (``_Init@0``,
``_RegisterRead@12``) and is called through ``ctypes.WinDLL``; the 64-bit DLL
and ``libQuorvandll.so`` export the plain names (``Init``), with the
platform's one C calling convention.

Where the handle library is looked for, in order:

1. ``QUORVAN_HANDLE_LIBRARY``, the path of a library file; when it is set,
   nothing else is tried.
2. Beside the file ``QUORVAN_LIBRARY`` names, when that variable is set and
   the file is there: a build or an SDK folder holds both libraries, and
   the two should come from the same one.
3. The package's own copy: ``libquorvan.so`` on Linux; ``x64/quorvan.dll`` or
   ``x86/quorvan.dll`` on Windows.
4. The system's: ``quorvan.dll`` on the DLL search path, ``libquorvan.so.1``
   through the linker's search.

Its functions are cdecl with plain names in both Windows bitnesses
(``quorvan_open_index``), so it is always called through ``ctypes.CDLL``.
"""
import ctypes
import os
import struct
import sys
import threading
from dataclasses import dataclass

from . import _header as qv

_u8p = ctypes.POINTER(ctypes.c_uint8)
_u16p = ctypes.POINTER(ctypes.c_uint16)
_u32p = ctypes.POINTER(ctypes.c_uint32)

# name: (result type, argument types), as Quorvandll.h declares them.
FUNCTIONS = {
    "Init": (ctypes.c_int, ()),
    "InitImageDriver": (ctypes.c_int, ()),
    "FreeImageDriver": (ctypes.c_int, ()),
    "RegisterRead": (ctypes.c_int, (ctypes.c_uint8, ctypes.c_uint16, _u8p)),
    "RegisterWrite": (ctypes.c_int, (ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint8)),
    "WaitSleep": (ctypes.c_int, ()),
    "IsoStreamStart": (ctypes.c_int, ()),
    "IsoStreamStop": (ctypes.c_int, ()),
    "ReadIsoPic": (ctypes.c_int, (ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, _u32p)),
    "GetImageH": (ctypes.c_int, (_u16p,)),
    "GetImageK": (ctypes.c_int, (_u16p,)),
    "GetImageKN": (ctypes.c_int, (_u16p, _u16p)),
    "Sleepmode": (ctypes.c_int, ()),
    "ChangeSleep": (ctypes.c_int, (ctypes.c_int,)),
    "Speedmode": (ctypes.c_int, ()),
    "ChangeSpeed": (ctypes.c_int, (ctypes.c_int,)),
    "Freqmode": (ctypes.c_int, ()),
    "ChangeFreq": (ctypes.c_int, (ctypes.c_int,)),
    "InitPara": (ctypes.c_int, ()),
    "Serialnum": (ctypes.c_char_p, ()),
    "GetDLLversion": (ctypes.c_char_p, ()),
}

ENVIRONMENT_VARIABLE = "QUORVAN_LIBRARY"
HANDLE_ENVIRONMENT_VARIABLE = "QUORVAN_HANDLE_LIBRARY"


class SensorRecord(ctypes.Structure):
    """quorvan_sensor_info: one sensor present, as quorvan_list() reports it."""

    _fields_ = [
        ("index", ctypes.c_int32),
        ("in_use", ctypes.c_int32),
        ("simulated", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
        ("serial", ctypes.c_char * (qv.QUORVAN_SERIAL_CHARS + 2)),
        ("path", ctypes.c_char * qv.QUORVAN_PATH_CHARS),
    ]


class FrameRecord(ctypes.Structure):
    """quorvan_frame: what a grab gives besides the images."""

    _fields_ = [
        ("sequence", ctypes.c_uint64),
        ("arrival_ns", ctypes.c_int64),
        ("wait_ns", ctypes.c_int64),
        ("result", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
    ]


class IntrinsicsRecord(ctypes.Structure):
    """quorvan_intrinsics: a camera and its depth scale."""

    _fields_ = [(name, ctypes.c_double) for name in
                ("fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k3", "depth_scale")] + [
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("depth_model", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
    ]


class EventRecord(ctypes.Structure):
    """quorvan_event: a sensor that arrived or left, as quorvan_wait_event() reports it."""

    _fields_ = [
        ("kind", ctypes.c_int32),
        ("index", ctypes.c_int32),
        ("time_ns", ctypes.c_int64),
        ("serial", ctypes.c_char * (qv.QUORVAN_SERIAL_CHARS + 2)),
        ("path", ctypes.c_char * qv.QUORVAN_PATH_CHARS),
    ]


class RemoteRecord(ctypes.Structure):
    """quorvan_remote_info: a sensor on the network, as quorvan_list_remote() reports it."""

    _fields_ = [
        ("serial", ctypes.c_char * (qv.QUORVAN_SERIAL_CHARS + 2)),
        ("host", ctypes.c_char * 64),
        ("kind", ctypes.c_int32),
        ("calibrated", ctypes.c_int32),
        ("reliable", ctypes.c_int32),
        ("topic_count", ctypes.c_int32),
        ("topics", (ctypes.c_char * qv.QUORVAN_TOPIC_CHARS) * qv.QUORVAN_REMOTE_TOPICS),
    ]


class ClipParams(ctypes.Structure):
    """quorvan_clip_params: the K range kept."""

    _fields_ = [("min", ctypes.c_int32), ("max", ctypes.c_int32)]


class FlyingParams(ctypes.Structure):
    """quorvan_flying_params: when a sample at a depth edge is a mixed return."""

    _fields_ = [("threshold", ctypes.c_float), ("min_agreeing", ctypes.c_int32)]


class SpatialParams(ctypes.Structure):
    """quorvan_spatial_params: the edge-preserving smoothing's weight, edge and passes."""

    _fields_ = [("alpha", ctypes.c_float), ("delta", ctypes.c_int32), ("iterations", ctypes.c_int32)]


class TemporalParams(ctypes.Structure):
    """quorvan_temporal_params: the average's weight, the change taken as is, the persistence."""

    _fields_ = [("alpha", ctypes.c_float), ("delta", ctypes.c_int32), ("persistence", ctypes.c_int32)]


class TemporalState(ctypes.Structure):
    """quorvan_temporal_state: one sample's memory; all zero is none."""

    _fields_ = [("average", ctypes.c_float), ("missing", ctypes.c_int32)]


class HoleFillParams(ctypes.Structure):
    """quorvan_hole_fill_params: the rule a hole is filled by."""

    _fields_ = [("mode", ctypes.c_int32)]


class FilterParams(ctypes.Structure):
    """quorvan_filter_params: every filter's, in their order of use."""

    _fields_ = [("clip", ClipParams), ("flying", FlyingParams), ("spatial", SpatialParams),
                ("temporal", TemporalParams), ("hole_fill", HoleFillParams)]


_handle = ctypes.c_void_p
_handlep = ctypes.POINTER(ctypes.c_void_p)
_intp = ctypes.POINTER(ctypes.c_int)
_framep = ctypes.POINTER(FrameRecord)

# name: (result type, argument types), as quorvan.h declares them. A
# quorvan_sensor * is an opaque pointer, held as a c_void_p.
HANDLE_FUNCTIONS = {
    "quorvan_version": (ctypes.c_char_p, ()),
    "quorvan_result_text": (ctypes.c_char_p, (ctypes.c_int,)),
    "quorvan_clock_ns": (ctypes.c_int64, ()),
    "quorvan_list": (ctypes.c_int, (ctypes.POINTER(SensorRecord), ctypes.c_int, _intp)),
    "quorvan_open_index": (ctypes.c_int, (ctypes.c_int, _handlep)),
    "quorvan_open_serial": (ctypes.c_int, (ctypes.c_char_p, _handlep)),
    "quorvan_open_path": (ctypes.c_int, (ctypes.c_char_p, _handlep)),
    "quorvan_close": (ctypes.c_int, (_handle,)),
    "quorvan_serial": (ctypes.c_char_p, (_handle,)),
    "quorvan_path": (ctypes.c_char_p, (_handle,)),
    "quorvan_start": (ctypes.c_int, (_handle,)),
    "quorvan_stop": (ctypes.c_int, (_handle,)),
    "quorvan_grab_kn": (ctypes.c_int, (_handle, _u16p, _u16p, ctypes.c_uint32, _framep)),
    "quorvan_grab_h": (ctypes.c_int, (_handle, _u16p, ctypes.c_uint32, _framep)),
    "quorvan_read_raw": (ctypes.c_int, (_handle, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint32,
                                        _u32p)),
    "quorvan_decode_kn": (ctypes.c_int, (ctypes.c_void_p, ctypes.c_uint32, _u16p, _u16p, ctypes.c_uint32)),
    "quorvan_decode_h": (ctypes.c_int, (ctypes.c_void_p, ctypes.c_uint32, _u16p, ctypes.c_uint32)),
    "quorvan_read_register": (ctypes.c_int, (_handle, ctypes.c_uint8, ctypes.c_uint16, _u8p)),
    "quorvan_write_register": (ctypes.c_int, (_handle, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint8)),
    "quorvan_sleep_mode": (ctypes.c_int, (_handle, _intp)),
    "quorvan_speed_mode": (ctypes.c_int, (_handle, _intp)),
    "quorvan_frequency_mode": (ctypes.c_int, (_handle, _intp)),
    "quorvan_set_sleep_mode": (ctypes.c_int, (_handle, ctypes.c_int)),
    "quorvan_set_speed_mode": (ctypes.c_int, (_handle, ctypes.c_int)),
    "quorvan_set_frequency_mode": (ctypes.c_int, (_handle, ctypes.c_int)),
    "quorvan_load_defaults": (ctypes.c_int, (_handle,)),
    "quorvan_default_intrinsics": (ctypes.c_int, (ctypes.c_int32, ctypes.POINTER(IntrinsicsRecord))),
    "quorvan_deproject_k": (ctypes.c_int, (_u16p, ctypes.c_uint32, ctypes.POINTER(IntrinsicsRecord),
                                           ctypes.POINTER(ctypes.c_float), _u32p)),
    "quorvan_filter_defaults": (ctypes.c_int, (ctypes.POINTER(FilterParams),)),
    "quorvan_filter_clip": (ctypes.c_int, (_u16p, _u16p, ctypes.c_uint32, ctypes.POINTER(ClipParams))),
    "quorvan_filter_flying_pixels": (ctypes.c_int, (_u16p, _u16p, ctypes.c_uint32, ctypes.POINTER(FlyingParams))),
    "quorvan_filter_spatial": (ctypes.c_int, (_u16p, _u16p, ctypes.c_uint32, ctypes.POINTER(SpatialParams))),
    "quorvan_filter_temporal": (ctypes.c_int, (_u16p, _u16p, ctypes.c_uint32, ctypes.POINTER(TemporalParams),
                                               ctypes.POINTER(TemporalState))),
    "quorvan_filter_fill_holes": (ctypes.c_int, (_u16p, _u16p, ctypes.c_uint32, ctypes.POINTER(HoleFillParams))),
    "quorvan_wait_event": (ctypes.c_int, (ctypes.POINTER(EventRecord), ctypes.c_uint32)),
    "quorvan_set_follow": (ctypes.c_int, (_handle, ctypes.c_int)),
    "quorvan_unplug_state": (ctypes.c_int, (_handle, _intp, ctypes.POINTER(ctypes.c_uint32),
                                            ctypes.POINTER(ctypes.c_uint64))),
    "quorvan_list_remote": (ctypes.c_int, (ctypes.c_char_p, ctypes.c_uint32, ctypes.POINTER(RemoteRecord),
                                           ctypes.c_int, _intp)),
    "quorvan_open_remote": (ctypes.c_int, (ctypes.c_char_p, ctypes.c_char_p, _handlep)),
    "quorvan_remote_counts": (ctypes.c_int, (_handle, ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_uint64),
                                             ctypes.POINTER(ctypes.c_uint64))),
}


def decorated_name(name):
    """The 32-bit stdcall export name of a function: ``_Name@<argument bytes>``.

    Every argument of these functions takes one 4-byte stack slot.
    """
    return "_%s@%d" % (name, 4 * len(FUNCTIONS[name][1]))


@dataclass(frozen=True)
class Platform:
    """What decides which library file and which export names a process uses."""

    windows: bool
    bits: int  # of the Python process: 32 or 64

    @classmethod
    def current(cls):
        return cls(windows=sys.platform == "win32", bits=8 * struct.calcsize("P"))

    @property
    def library_name(self):
        """The file name the system's loader is asked for."""
        return "Quorvandll.dll" if self.windows else "libQuorvandll.so.1"

    @property
    def package_copy(self):
        """The package's own copy, relative to the package folder."""
        if self.windows:
            return os.path.join("x64" if self.bits == 64 else "x86", "Quorvandll.dll")
        return "libQuorvandll.so"

    @property
    def stdcall(self):
        """True where the library's functions use stdcall: 32-bit Windows alone."""
        return self.windows and self.bits == 32

    def symbol(self, name):
        """The export name under which the library of this platform holds a function."""
        return decorated_name(name) if self.stdcall else name

    @property
    def handle_library_name(self):
        """The file name of the handle library the system's loader is asked for."""
        return "quorvan.dll" if self.windows else "libquorvan.so.1"

    @property
    def handle_package_copy(self):
        """The package's own copy of the handle library, relative to the package folder."""
        if self.windows:
            return os.path.join("x64" if self.bits == 64 else "x86", "quorvan.dll")
        return "libquorvan.so"

    @property
    def handle_file_name(self):
        """The handle library's file name in a build or SDK folder."""
        return "quorvan.dll" if self.windows else "libquorvan.so"


@dataclass(frozen=True)
class Candidate:
    """One place to load the library from: a path or a bare name, and where it came from."""

    path: str
    source: str  # "QUORVAN_LIBRARY", "package" or "system"


def candidates(platform, environ, package_dir):
    """The places to try, in order, for this platform (see the module's documentation).

    The package's copy is listed only when the file is there.
    """
    explicit = environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        return [Candidate(explicit, ENVIRONMENT_VARIABLE)]
    found = []
    own = os.path.join(package_dir, platform.package_copy)
    if os.path.isfile(own):
        found.append(Candidate(own, "package"))
    found.append(Candidate(platform.library_name, "system"))
    return found


def handle_candidates(platform, environ, package_dir):
    """The places to try for the handle library, in order (see the module's documentation).

    The folder of QUORVAN_LIBRARY and the package's copy are listed only when
    the file is there.
    """
    explicit = environ.get(HANDLE_ENVIRONMENT_VARIABLE)
    if explicit:
        return [Candidate(explicit, HANDLE_ENVIRONMENT_VARIABLE)]
    found = []
    legacy = environ.get(ENVIRONMENT_VARIABLE)
    if legacy:
        beside = os.path.join(os.path.dirname(os.path.abspath(legacy)), platform.handle_file_name)
        if os.path.isfile(beside):
            found.append(Candidate(beside, "beside " + ENVIRONMENT_VARIABLE))
    own = os.path.join(package_dir, platform.handle_package_copy)
    if os.path.isfile(own):
        found.append(Candidate(own, "package"))
    found.append(Candidate(platform.handle_library_name, "system"))
    return found


def handle_failure_message(platform, tried):
    """The error text when no handle library loaded: what was tried, why, and what to set."""
    lines = ["cannot load the Quorvan handle library, which quorvan.sensors() and Sensor(serial=, index= or "
             "path=) need (Sensor() alone uses Quorvandll); tried:"]
    for candidate, reason in tried:
        lines.append("  %s (%s): %s" % (candidate.path, candidate.source, reason))
    if tried and tried[0][0].source == HANDLE_ENVIRONMENT_VARIABLE:
        lines.append("%s names a file that does not load as the handle library; correct it, or unset it"
                     % HANDLE_ENVIRONMENT_VARIABLE)
    else:
        lines.append("set %s to the path of %s, or install a quorvan wheel, which carries it"
                     % (HANDLE_ENVIRONMENT_VARIABLE, platform.handle_file_name))
    if platform.windows:
        lines.append("a %d-bit Python needs the %d-bit quorvan.dll (%s in the SDK)"
                     % (platform.bits, platform.bits, "x64" if platform.bits == 64 else "x86"))
    return "\n".join(lines)


def failure_message(platform, tried):
    """The error text when no candidate loaded: what was tried, why each failed, what to set.

    ``tried`` is a list of (Candidate, reason text).
    """
    lines = ["cannot load the Quorvan library; tried:"]
    for candidate, reason in tried:
        lines.append("  %s (%s): %s" % (candidate.path, candidate.source, reason))
    if tried and tried[0][0].source == ENVIRONMENT_VARIABLE:
        lines.append("%s names a file that does not load as the library; correct it, or unset it "
                     "to use the package's own copy" % ENVIRONMENT_VARIABLE)
    else:
        lines.append("set %s to the path of %s, or install a quorvan wheel, which carries it"
                     % (ENVIRONMENT_VARIABLE, "Quorvandll.dll" if platform.windows else "libQuorvandll.so"))
    if platform.windows:
        lines.append("a %d-bit Python needs the %d-bit Quorvandll.dll (%s in the SDK); a DLL of the "
                     "other bitness does not load" % (platform.bits, platform.bits,
                                                      "x64" if platform.bits == 64 else "x86"))
    return "\n".join(lines)


def _bind(target, handle, path, functions, symbol, what):
    """Declares each function of the table on target, or OSError naming the first one missing."""
    for name, (restype, argtypes) in functions.items():
        try:
            function = getattr(handle, symbol(name))
        except AttributeError:
            raise OSError("%s does not export %s: not the %s" % (path, symbol(name), what)) from None
        function.restype = restype
        function.argtypes = argtypes
        setattr(target, name, function)


class Library:
    """The loaded library: its functions as attributes, and one lock.

    The library keeps process-wide state, so the lock belongs to the library,
    not to a Sensor: every Sensor of the process takes the same one.
    """

    def __init__(self, path, handle, platform=None, source="given"):
        platform = platform or Platform.current()
        self.path = path
        self.source = source
        self.handle = handle
        self.platform = platform
        self.lock = threading.RLock()
        _bind(self, handle, path, FUNCTIONS, platform.symbol, "%d-bit Quorvandll library" % platform.bits)

    def __repr__(self):
        return "<quorvan library %s (%s)>" % (self.path, self.source)


class HandleLibrary:
    """The loaded handle library (quorvan.h): its functions as attributes.

    It serialises the calls on one handle itself and runs calls on
    different handles in parallel, so it brings no lock of its own.
    """

    def __init__(self, path, handle, platform=None, source="given"):
        platform = platform or Platform.current()
        self.path = path
        self.source = source
        self.handle = handle
        self.platform = platform
        _bind(self, handle, path, HANDLE_FUNCTIONS, str, "%d-bit quorvan handle library" % platform.bits)

    def result_text(self, result):
        """The library's sentence for a result."""
        text = self.quorvan_result_text(result)
        return text.decode("utf-8", "replace") if text else "unknown result"

    def __repr__(self):
        return "<quorvan handle library %s (%s)>" % (self.path, self.source)


_loaded = {}  # Library or HandleLibrary -> the one loaded
_load_lock = threading.Lock()


def _open(platform, path):
    if platform.stdcall:
        return ctypes.WinDLL(path)
    return ctypes.CDLL(path)


def _open_cdecl(platform, path):
    return ctypes.CDLL(path)


def _first_that_loads(kind, platform, places, opener, message):
    tried = []
    for candidate in places:
        try:
            return kind(candidate.path, opener(platform, candidate.path), platform, candidate.source)
        except OSError as e:
            tried.append((candidate, str(e) or type(e).__name__))
    raise OSError(message(platform, tried))


def load(platform, environ, package_dir, opener=None):
    """Loads the first candidate that opens and is the library; OSError naming every try."""
    return _first_that_loads(Library, platform, candidates(platform, environ, package_dir), opener or _open,
                             failure_message)


def load_handle(platform, environ, package_dir, opener=None):
    """Loads the first handle-library candidate that opens; OSError naming every try."""
    return _first_that_loads(HandleLibrary, platform, handle_candidates(platform, environ, package_dir),
                             opener or _open_cdecl, handle_failure_message)


def _once(kind, loader):
    with _load_lock:
        if kind not in _loaded:
            _loaded[kind] = loader(Platform.current(), os.environ, os.path.dirname(os.path.abspath(__file__)))
        return _loaded[kind]


def load_library():
    """Loads the library once per process and returns it (a Library).

    Raises OSError, naming every place tried and what to set, when none of
    them holds a library that loads.
    """
    return _once(Library, load)


def load_handle_library():
    """Loads the handle library once per process and returns it (a HandleLibrary).

    Raises OSError, naming every place tried and what to set, when none of
    them holds a library that loads.
    """
    return _once(HandleLibrary, load_handle)


def handle_loaded():
    """The HandleLibrary if this process has loaded it, else None (loads nothing)."""
    return _loaded.get(HandleLibrary)
