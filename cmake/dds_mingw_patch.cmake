# cmake -P cmake/dds_mingw_patch.cmake, run in the top of the extracted Cyclone
# DDS 0.10.2 sources (the PATCH_COMMAND of cmake/QuorvanDDS.cmake).
#
# Upstream builds its Windows port with MSVC, whose file system does not care
# about case and whose headers have no ssize_t. Debian's mingw-w64 headers are
# all lower-case on a case-sensitive file system, and mingw declares ssize_t
# itself (as int on i686, where SSIZE_T is long: the typedef clashes). So two
# includes are spelled as the headers are named, and the typedef is kept for
# MSVC alone.
#
# Each edit is checked: a source that has neither the text we replace nor our
# replacement is not the release this was written for, and the build stops
# here rather than failing later in a compiler message.

function(dds_patch file from to)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "dds_mingw_patch: ${file} is missing: not the Cyclone DDS 0.10.2 sources?")
  endif()
  file(READ "${file}" text)
  string(FIND "${text}" "${to}" done)
  if(NOT done EQUAL -1)
    return()
  endif()
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "dds_mingw_patch: ${file} has no \"${from}\": not the Cyclone DDS 0.10.2 sources?")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  file(WRITE "${file}" "${text}")
  message(STATUS "dds_mingw_patch: ${file}")
endfunction()

set(types_windows src/ddsrt/include/dds/ddsrt/types/windows.h)
dds_patch(${types_windows} "#include <VersionHelpers.h>" "#include <versionhelpers.h>")
dds_patch(${types_windows} "typedef SSIZE_T ssize_t;"
          "#if defined(__MINGW32__)\n#include <sys/types.h>\n#else\ntypedef SSIZE_T ssize_t;\n#endif")
dds_patch(src/ddsrt/src/netstat/windows/netstat.c "#include <Windows.h>" "#include <windows.h>")
