"""Finds and loads the library and declares its functions for ctypes.

On Windows the DLL exports its stdcall functions under their decorated names
(``_Init@0``, ``_RegisterRead@12``); they are looked up by those names through
``ctypes.WinDLL``. On Linux ``libQuorvandll.so`` has the plain names and the
C calling convention (``ctypes.CDLL``).
"""
import ctypes
import os
import sys
import threading

IS_WINDOWS = sys.platform == "win32"
LIBRARY_NAME = "Quorvandll.dll" if IS_WINDOWS else "libQuorvandll.so"

_u8p = ctypes.POINTER(ctypes.c_uint8)
_u16p = ctypes.POINTER(ctypes.c_uint16)
_u32p = ctypes.POINTER(ctypes.c_uint32)

# name: (result type, argument types), as include/Quorvandll.h declares them.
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


def decorated_name(name):
    """The stdcall export name of a function: _Name@<bytes of arguments>.

    Every argument of these functions takes one 4-byte stack slot.
    """
    return "_%s@%d" % (name, 4 * len(FUNCTIONS[name][1]))


class Library:
    """The loaded library: its functions as attributes, and one lock.

    The library keeps process-wide state, so the lock belongs to the library,
    not to a Sensor: every Sensor of the process takes the same one.
    """

    def __init__(self, path, handle):
        self.path = path
        self.handle = handle
        self.lock = threading.RLock()
        for name, (restype, argtypes) in FUNCTIONS.items():
            symbol = decorated_name(name) if IS_WINDOWS else name
            try:
                function = getattr(handle, symbol)
            except AttributeError:
                raise OSError("%s does not export %s: not a Quorvandll library" % (path, symbol)) from None
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)


_loaded = None
_load_lock = threading.Lock()


def _candidates():
    """Where to look, in order: QUORVAN_LIBRARY, beside the package, by name."""
    explicit = os.environ.get("QUORVAN_LIBRARY")
    if explicit:
        return [explicit], True
    package_dir = os.path.dirname(os.path.abspath(__file__))
    beside = [os.path.join(d, LIBRARY_NAME) for d in (package_dir, os.path.dirname(package_dir))]
    return [p for p in beside if os.path.isfile(p)] + [LIBRARY_NAME], False


def _open(path):
    if IS_WINDOWS:
        return ctypes.WinDLL(path)
    return ctypes.CDLL(path)


def load_library():
    """Loads the library once per process and returns it (a Library).

    Raises OSError, naming the path, when QUORVAN_LIBRARY names a library
    that cannot be loaded, or when none is found.
    """
    global _loaded
    with _load_lock:
        if _loaded is not None:
            return _loaded
        paths, explicit = _candidates()
        errors = []
        for path in paths:
            try:
                handle = _open(path)
            except OSError as e:
                errors.append("%s: %s" % (path, e))
                continue
            _loaded = Library(path, handle)
            return _loaded
        hint = ""
        if IS_WINDOWS and ctypes.sizeof(ctypes.c_void_p) == 8:
            hint = " (Quorvandll.dll is a 32-bit DLL: use a 32-bit Python)"
        source = "QUORVAN_LIBRARY" if explicit else "the search"
        raise OSError("cannot load the Quorvan library found by %s%s: %s" % (source, hint, "; ".join(errors)))
