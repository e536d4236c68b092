# 32-bit Windows with mingw-w64 (i686, posix thread model).
#
# The C and C++ runtimes and winpthread are linked statically, so the DLL and
# the test programs need nothing beyond the system DLLs (KERNEL32, SETUPAPI,
# msvcrt). SSE2 is the baseline: the frame decoder is vectorised for it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QUORVAN_MINGW_PREFIX i686-w64-mingw32 CACHE STRING "Target triplet of the mingw-w64 tools")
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

set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# -static makes the driver take libwinpthread.a over its import library; the
# system libraries are import libraries only, so they stay DLL imports.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run under Wine (ctest and test discovery use this).
find_program(QUORVAN_WINE wine)
if(QUORVAN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVAN_WINE})
endif()
