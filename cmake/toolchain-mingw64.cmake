# 64-bit Windows with mingw-w64 (x86-64, posix thread model).
#
# As in the 32-bit build, the C and C++ runtimes and winpthread are linked
# statically, so the DLL and the test programs need nothing beyond the system
# DLLs (KERNEL32, SETUPAPI, msvcrt). SSE2 is part of x86-64 itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORVAN_MINGW_PREFIX x86_64-w64-mingw32 CACHE STRING "Target triplet of the mingw-w64 tools")
set(CMAKE_C_COMPILER ${QUORVAN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVAN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVAN_MINGW_PREFIX}-windres)
set(CMAKE_AR ${QUORVAN_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUORVAN_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${QUORVAN_MINGW_PREFIX}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${QUORVAN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static makes the driver take libwinpthread.a over its import library; the
# system libraries are import libraries only, so they stay DLL imports.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run under Wine's 64-bit loader (Debian package wine64),
# called directly: Debian's "wine" starts a 64-bit program through a 32-bit
# loader and start.exe, so a signal sent to the process a test started (Ctrl-C,
# SIGTERM) would not reach the program.
find_program(QUORVAN_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine)
if(QUORVAN_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVAN_WINE64})
endif()
