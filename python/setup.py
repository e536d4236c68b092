"""Marks a wheel that carries the library as a platform wheel.

The package itself is pure Python; the library it loads is not. A wheel with
its libraries inside (libQuorvandll.so and libquorvan.so, or the DLLs) is tagged for the platform it was
made for: the build platform, or QUORVAN_WHEEL_PLATFORM (for example
"win32.win_amd64" for a wheel holding both Windows DLLs, made on Linux).
"""
import os

from setuptools import Distribution, setup

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel package: sdists and in-place installs only
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARIES = ("libQuorvandll.so", "libquorvan.so") + tuple(
    os.path.join(bits, name) for bits in ("x86", "x64") for name in ("Quorvandll.dll", "quorvan.dll"))
CARRIES_LIBRARY = any(os.path.isfile(os.path.join(HERE, "quorvan", name)) for name in LIBRARIES)


class LibraryDistribution(Distribution):
    def has_ext_modules(self):
        return CARRIES_LIBRARY


commands = {}
if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):
        def get_tag(self):
            python, abi, platform = super().get_tag()
            if not CARRIES_LIBRARY:
                return python, abi, platform
            # ctypes, no extension module: any Python 3 on this platform.
            return "py3", "none", os.environ.get("QUORVAN_WHEEL_PLATFORM") or platform

    commands["bdist_wheel"] = PlatformWheel

setup(cmdclass=commands, distclass=LibraryDistribution)
