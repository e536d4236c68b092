"""Finds and loads the library and declares its functions for ctypes.

Where the library is looked for, in order:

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
"""
import ctypes
import os
import struct
import sys
import threading
from dataclasses import dataclass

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
        for name, (restype, argtypes) in FUNCTIONS.items():
            symbol = platform.symbol(name)
            try:
                function = getattr(handle, symbol)
            except AttributeError:
                raise OSError("%s does not export %s: not the %d-bit Quorvandll library"
                              % (path, symbol, platform.bits)) from None
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    def __repr__(self):
        return "<quorvan library %s (%s)>" % (self.path, self.source)


_loaded = None
_load_lock = threading.Lock()


def _open(platform, path):
    if platform.stdcall:
        return ctypes.WinDLL(path)
    return ctypes.CDLL(path)


def load(platform, environ, package_dir, opener=None):
    """Loads the first candidate that opens and is the library; OSError naming every try."""
    opener = opener or _open
    tried = []
    for candidate in candidates(platform, environ, package_dir):
        try:
            handle = opener(platform, candidate.path)
            return Library(candidate.path, handle, platform, candidate.source)
        except OSError as e:
            tried.append((candidate, str(e) or type(e).__name__))
    raise OSError(failure_message(platform, tried))


def load_library():
    """Loads the library once per process and returns it (a Library).

    Raises OSError, naming every place tried and what to set, when none of
    them holds a library that loads.
    """
    global _loaded
    with _load_lock:
        if _loaded is None:
            _loaded = load(Platform.current(), os.environ, os.path.dirname(os.path.abspath(__file__)))
        return _loaded
