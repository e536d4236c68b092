"""The package's version: the project's version (CMakeLists.txt), which the build checks."""
__version__ = "1.0.14"
