"""The package as installed: where it finds the library, which export names it
uses in each bitness, its version, and its constants against the header."""
import os
import re

import pytest

import quorvan
from quorvan import _library
from quorvan import header as qv
from quorvan._library import Candidate, Platform

from conftest import INSTALLED, SOURCE_ROOT, needs_source

LINUX = Platform(windows=False, bits=64)
WIN32 = Platform(windows=True, bits=32)
WIN64 = Platform(windows=True, bits=64)


@pytest.mark.parametrize("platform, own_copy, environ, expected", [
    (LINUX, None, {"QUORVAN_LIBRARY": "/opt/q/libQuorvandll.so"},
     [("/opt/q/libQuorvandll.so", "QUORVAN_LIBRARY")]),
    (LINUX, "libQuorvandll.so", {}, [("{pkg}/libQuorvandll.so", "package"), ("libQuorvandll.so.1", "system")]),
    (LINUX, None, {}, [("libQuorvandll.so.1", "system")]),
    (LINUX, "libQuorvandll.so", {"QUORVAN_LIBRARY": ""},
     [("{pkg}/libQuorvandll.so", "package"), ("libQuorvandll.so.1", "system")]),
    (WIN64, "x64/Quorvandll.dll", {}, [("{pkg}/x64/Quorvandll.dll", "package"), ("Quorvandll.dll", "system")]),
    (WIN32, "x86/Quorvandll.dll", {}, [("{pkg}/x86/Quorvandll.dll", "package"), ("Quorvandll.dll", "system")]),
    # A copy of the other bitness is never a candidate.
    (WIN64, "x86/Quorvandll.dll", {}, [("Quorvandll.dll", "system")]),
    (WIN32, "x64/Quorvandll.dll", {}, [("Quorvandll.dll", "system")]),
], ids=["env", "linux-package", "linux-system", "empty-env", "win64", "win32", "win64-only-x86", "win32-only-x64"])
def test_library_search_order(tmp_path, platform, own_copy, environ, expected):
    if own_copy:
        (tmp_path / own_copy).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / own_copy).write_bytes(b"")
    got = _library.candidates(platform, environ, str(tmp_path))
    assert got == [Candidate(path.replace("{pkg}", str(tmp_path)).replace("/", os.sep)
                             if path.startswith("{pkg}") else path, source) for path, source in expected]


class _FakeLibrary:
    """A loaded library exporting exactly the given names."""

    class _Function:
        restype = argtypes = None

    def __init__(self, names):
        for name in names:
            setattr(self, name, self._Function())


@pytest.mark.parametrize("platform, names", [
    (WIN32, [_library.decorated_name(n) for n in _library.FUNCTIONS]),
    (WIN64, list(_library.FUNCTIONS)),
    (LINUX, list(_library.FUNCTIONS)),
], ids=["win32-decorated", "win64-plain", "linux-plain"])
def test_each_bitness_binds_its_own_export_names(platform, names):
    library = _library.Library("Quorvandll.dll", _FakeLibrary(names), platform, "package")
    assert set(vars(library)) >= set(_library.FUNCTIONS)
    # The other bitness's names are refused with the name that is missing.
    other = list(_library.FUNCTIONS) if platform.stdcall else [_library.decorated_name(n) for n in _library.FUNCTIONS]
    with pytest.raises(OSError, match="does not export _?Init"):
        _library.Library("Quorvandll.dll", _FakeLibrary(other), platform, "package")


def test_the_32bit_names_are_the_decorated_stdcall_names():
    assert [_library.decorated_name(n) for n in ("Init", "RegisterRead", "ReadIsoPic", "GetImageKN")] == \
        ["_Init@0", "_RegisterRead@12", "_ReadIsoPic@16", "_GetImageKN@8"]
    assert WIN32.stdcall and not WIN64.stdcall and not LINUX.stdcall


@pytest.mark.parametrize("platform, environ, must_say", [
    (LINUX, {}, ["libQuorvandll.so.1 (system): nope", "set QUORVAN_LIBRARY"]),
    (LINUX, {"QUORVAN_LIBRARY": "/x/lib.so"}, ["/x/lib.so (QUORVAN_LIBRARY): nope", "unset it"]),
    (WIN64, {}, ["Quorvandll.dll (system): nope", "64-bit Python needs the 64-bit Quorvandll.dll (x64"]),
    (WIN32, {}, ["32-bit Python needs the 32-bit Quorvandll.dll (x86"]),
], ids=["linux", "env", "win64", "win32"])
def test_a_failed_search_names_every_try_and_what_to_set(tmp_path, platform, environ, must_say):
    tried = []

    def opener(platform, path):
        tried.append(path)
        raise OSError("nope")

    with pytest.raises(OSError) as e:
        _library.load(platform, environ, str(tmp_path), opener)
    for words in must_say:
        assert words in str(e.value)
    assert len(tried) == 1


@pytest.mark.parametrize("platform, files, environ, expected", [
    (LINUX, [], {"QUORVAN_HANDLE_LIBRARY": "/opt/q/libquorvan.so", "QUORVAN_LIBRARY": "{pkg}/b/libQuorvandll.so"},
     [("/opt/q/libquorvan.so", "QUORVAN_HANDLE_LIBRARY")]),
    # The handle library of the same build as QUORVAN_LIBRARY's comes before the package's copy.
    (LINUX, ["b/libquorvan.so", "libquorvan.so"], {"QUORVAN_LIBRARY": "{pkg}/b/libQuorvandll.so"},
     [("{pkg}/b/libquorvan.so", "beside QUORVAN_LIBRARY"), ("{pkg}/libquorvan.so", "package"),
      ("libquorvan.so.1", "system")]),
    (LINUX, ["libquorvan.so"], {"QUORVAN_LIBRARY": "{pkg}/b/libQuorvandll.so"},
     [("{pkg}/libquorvan.so", "package"), ("libquorvan.so.1", "system")]),
    (LINUX, [], {}, [("libquorvan.so.1", "system")]),
    (WIN64, ["x64/quorvan.dll", "x86/quorvan.dll"], {},
     [("{pkg}/x64/quorvan.dll", "package"), ("quorvan.dll", "system")]),
    (WIN32, ["x86/quorvan.dll"], {}, [("{pkg}/x86/quorvan.dll", "package"), ("quorvan.dll", "system")]),
    (WIN32, ["x64/quorvan.dll"], {}, [("quorvan.dll", "system")]),
    (WIN64, ["sdk/quorvan.dll"], {"QUORVAN_LIBRARY": "{pkg}/sdk/Quorvandll.dll"},
     [("{pkg}/sdk/quorvan.dll", "beside QUORVAN_LIBRARY"), ("quorvan.dll", "system")]),
], ids=["env", "beside-first", "nothing-beside", "system", "win64", "win32", "win32-only-x64", "win64-beside"])
def test_handle_library_search_order(tmp_path, platform, files, environ, expected):
    for name in files:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    environ = {k: v.replace("{pkg}", str(tmp_path)) for k, v in environ.items()}
    got = _library.handle_candidates(platform, environ, str(tmp_path))
    assert got == [Candidate(os.path.normpath(path.replace("{pkg}", str(tmp_path))) if path.startswith("{pkg}")
                             else path, source) for path, source in expected]


@pytest.mark.parametrize("platform", [LINUX, WIN32, WIN64], ids=["linux", "win32", "win64"])
def test_the_handle_library_has_plain_names_in_every_bitness(platform):
    # cdecl, undecorated, also in 32-bit Windows: a decorated or missing name is refused by name.
    library = _library.HandleLibrary("quorvan.dll", _FakeLibrary(_library.HANDLE_FUNCTIONS), platform, "package")
    assert set(vars(library)) >= set(_library.HANDLE_FUNCTIONS)
    with pytest.raises(OSError, match="does not export quorvan_list"):
        _library.HandleLibrary("quorvan.dll", _FakeLibrary(set(_library.HANDLE_FUNCTIONS) - {"quorvan_list"}),
                               platform, "package")
    opened = []
    _library.load_handle(platform, {"QUORVAN_HANDLE_LIBRARY": "x"}, "/nonexistent",
                         lambda p, path: opened.append(path) or _FakeLibrary(_library.HANDLE_FUNCTIONS))
    assert opened == ["x"]


@pytest.mark.parametrize("platform, environ, must_say", [
    (LINUX, {}, ["libquorvan.so.1 (system): nope", "set QUORVAN_HANDLE_LIBRARY", "Sensor() alone uses Quorvandll"]),
    (LINUX, {"QUORVAN_HANDLE_LIBRARY": "/x/h.so"}, ["/x/h.so (QUORVAN_HANDLE_LIBRARY): nope", "unset it"]),
    (WIN32, {}, ["32-bit Python needs the 32-bit quorvan.dll (x86"]),
], ids=["linux", "env", "win32"])
def test_a_failed_handle_library_search_says_what_to_set(tmp_path, platform, environ, must_say):
    def opener(platform, path):
        raise OSError("nope")

    with pytest.raises(OSError) as e:
        _library.load_handle(platform, environ, str(tmp_path), opener)
    for words in must_say:
        assert words in str(e.value)


def test_the_package_copy_is_tried_before_the_system(tmp_path):
    (tmp_path / "libQuorvandll.so").write_bytes(b"")
    tried = []

    def opener(platform, path):
        tried.append(path)
        if path == "libQuorvandll.so.1":
            return _FakeLibrary(_library.FUNCTIONS)
        raise OSError("bad ELF")

    library = _library.load(LINUX, {}, str(tmp_path), opener)
    assert tried == [str(tmp_path / "libQuorvandll.so"), "libQuorvandll.so.1"] and library.source == "system"


def _project_version():
    if INSTALLED:
        return os.environ["QUORVAN_TEST_VERSION"]
    with open(os.path.join(SOURCE_ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(Quorvan VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


def test_one_version(sim):
    version = _project_version()
    assert quorvan.__version__ == version
    # The library's version text is the same version, two hex digits a part.
    text = ".".join("%02X" % int(part) for part in version.split("."))
    assert quorvan.DLL_VERSION == text == quorvan.Sensor().version


@needs_source
@pytest.mark.parametrize("header, prefix, not_values", [
    ("Quorvandll.h", "QV_", ("QV_CALL", "QV_API")),
    ("quorvan.h", "QUORVAN_", ("QUORVAN_CALL", "QUORVAN_API")),
])
def test_the_constants_are_the_headers(header, prefix, not_values):
    with open(os.path.join(SOURCE_ROOT, "include", header)) as f:
        source = f.read()
    defines = dict(re.findall(r"^#define[ \t]+(%s[A-Z0-9_]+)[ \t]+(.+?)\s*(?:/\*.*)?$" % prefix, source, re.M))
    values = {}
    for name, text in defines.items():
        if name in not_values:
            continue
        text = re.sub(r"(\d+)u\b", r"\1", text)
        values[name] = eval(text, {}, values)  # the header's own arithmetic on its own names
    python = {name: getattr(qv, name) for name in dir(qv) if name.startswith(prefix)}
    assert python == values


@needs_source
def test_the_handle_prototypes_are_the_headers():
    # Every function of quorvan.h, with as many arguments, a pointer result where it returns one;
    # the records as large as the header's fields make them.
    with open(os.path.join(SOURCE_ROOT, "include", "quorvan.h")) as f:
        source = re.sub(r"\s+", " ", f.read())
    declared = {}
    for result, name, arguments in re.findall(r"QUORVAN_API ([\w ]+?\*?) ?QUORVAN_CALL (\w+)\(([^)]*)\);", source):
        count = 0 if arguments.strip() == "void" else arguments.count(",") + 1
        declared[name] = (result.strip().endswith("*"), count)
    bound = {name: (restype is _library.ctypes.c_char_p, len(argtypes))
             for name, (restype, argtypes) in _library.HANDLE_FUNCTIONS.items()}
    assert bound == declared
    assert _library.ctypes.sizeof(_library.SensorRecord) == 16 + qv.QUORVAN_SERIAL_CHARS + 2 + qv.QUORVAN_PATH_CHARS
    assert _library.ctypes.sizeof(_library.FrameRecord) == 32
    assert _library.ctypes.sizeof(_library.RemoteRecord) == \
        qv.QUORVAN_SERIAL_CHARS + 2 + 64 + 16 + qv.QUORVAN_REMOTE_TOPICS * qv.QUORVAN_TOPIC_CHARS
