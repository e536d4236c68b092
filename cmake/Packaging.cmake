# Install rules of the SDK and the CPack package.
#
# Windows (the zip), one folder per bitness:  Linux:
#   x86/bin/Quorvandll.dll                      lib/libQuorvandll.so (+ its versioned names)
#   x86/bin/quorvan.dll (handle API)            lib/libquorvan.so (+ its versioned names)
#   x86/bin/quorvan.exe (with the tool)         include/Quorvandll.h, include/quorvan.h
#   x86/bin/quorvan_net.dll (the network)       lib/libquorvan_net.so (with DDS)
#   x86/bin/ddsc.dll (Cyclone DDS)
#   x86/simulated/Quorvandll.dll                include/qsim_c.h
#   x86/simulated/quorvan.dll                   bin/quorvan (with the tool)
#   x86/simulated/quorvan_net.dll, ddsc.dll
#   x86/lib/libQuorvandll.dll.a  (mingw)
#   x86/lib/libquorvan.dll.a     (mingw)
#   x86/lib/Quorvandll.lib       (MSVC)
#   x86/lib/quorvan.lib          (MSVC)
#   x86/lib/pkgconfig/quorvandll.pc, quorvan.pc
#   x64/...                      the same for 64-bit processes
#   include/Quorvandll.h         one header for both, and quorvan.h
#   lib/cmake/Quorvandll/        one CMake package for both (Quorvan::Quorvandll, Quorvan::quorvan)
#   examples/capture_stats.c, examples/multi_sensor.c, examples/hotplug_watch.c
#   docs/windows-sdk.md
#   docs/cyclonedds-LICENSE.txt  the licence of ddsc.dll
#   docs/recording.md            (recording with quorvan.exe and replaying)
#   docs/view.md, docs/view.png  (quorvan view, with the tool)
#   dotnet/Quorvan.dll, .xml     the .NET assembly and its documentation, when mcs
#   dotnet/ListAndGrab.exe       was found at configure time; docs/dotnet.md
#   dotnet/examples/ListAndGrab/Program.cs
# and on Linux also lib/cmake/Quorvandll/ and lib/pkgconfig/quorvandll.pc, quorvan.pc.
#
# The simulated-sensor DLL has its own folder because it carries the same
# name: an application picks it up by having it beside its .exe.
# quorvan.exe loads the quorvan.dll of its own folder for `list` and
# --sensor, so the two stay together in bin/, as the simulated DLLs do in
# simulated/. Each quorvan.dll loads the quorvan_net.dll of its own folder
# for sensors on the network (and `publish` the one beside quorvan.exe), and
# that one the ddsc.dll beside it: both folders carry the pair.
#
# A Windows build installs its own bitness's folder and the shared files. The
# 64-bit build packages both: QUORVAN_SDK_X86_BUILD names the 32-bit build
# tree (the windows preset's), whose install rules CPack runs beside its own.

set(QUORVAN_SDK_EXAMPLE ${PROJECT_SOURCE_DIR}/examples/capture_stats.c)
set(QUORVAN_SDK_HANDLE_EXAMPLE ${PROJECT_SOURCE_DIR}/examples/multi_sensor.c ${PROJECT_SOURCE_DIR}/examples/hotplug_watch.c)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QUORVAN_SDK_ARCH x64)
    set(dlltool_machine i386:x86-64)
  else()
    set(QUORVAN_SDK_ARCH x86)
    set(dlltool_machine i386)
  endif()

  # --- Quorvandll.lib, the import library for MSVC -----------------------
  # Made by llvm-dlltool from the export definition of the DLL.
  #
  # 32-bit: llvm-dlltool 14 reads the .def's "==" (the decorated export name)
  # as a weak alias, and marks every member "no prefix", so the loader would
  # look up "Init@0". It gets plain "<symbol> @<ordinal>" lines, and implib.py
  # then has each member import its symbol (_Init@0) by exactly that name, as
  # MSVC's own import libraries of decorated stdcall exports do.
  #
  # 64-bit: the export names are the plain symbols; the .def serves as it is.
  find_program(QUORVAN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
               PATHS /usr/lib/llvm-16/bin /usr/lib/llvm-15/bin /usr/lib/llvm-14/bin REQUIRED)
  find_program(QUORVAN_SDK_PYTHON NAMES python3 HINTS /usr/bin REQUIRED)

  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVAN_DEF_FILE})
  file(STRINGS ${QUORVAN_DEF_FILE} def_lines)
  set(msvc_def "LIBRARY Quorvandll.dll\nEXPORTS\n")
  set(msvc_def_count 0)
  foreach(line IN LISTS def_lines)
    if(QUORVAN_SDK_ARCH STREQUAL x64)
      if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)[ \t]*$")
        string(APPEND msvc_def "  ${CMAKE_MATCH_1} @${CMAKE_MATCH_2}\n")
        math(EXPR msvc_def_count "${msvc_def_count} + 1")
      endif()
    elseif(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*@[0-9]+)[ \t]+@([0-9]+)[ \t]*==[ \t]*([^ \t;]+)")
      if(NOT CMAKE_MATCH_3 STREQUAL "_${CMAKE_MATCH_1}")
        message(FATAL_ERROR "${QUORVAN_DEF_FILE}: export ${CMAKE_MATCH_3} of ${CMAKE_MATCH_1} is not its "
                            "decorated name; Quorvandll.lib cannot be made from it")
      endif()
      string(APPEND msvc_def "  ${CMAKE_MATCH_1} @${CMAKE_MATCH_2}\n")
      math(EXPR msvc_def_count "${msvc_def_count} + 1")
    endif()
  endforeach()
  if(msvc_def_count EQUAL 0)
    message(FATAL_ERROR "${QUORVAN_DEF_FILE}: no export found")
  endif()
  set(msvc_def_file ${CMAKE_BINARY_DIR}/sdk/Quorvandll-implib.def)
  # Written through a copy so that an unchanged file keeps its time stamp.
  file(WRITE ${msvc_def_file}.new "${msvc_def}")
  configure_file(${msvc_def_file}.new ${msvc_def_file} COPYONLY)

  set(QUORVAN_MSVC_IMPLIB ${CMAKE_BINARY_DIR}/lib/Quorvandll.lib)
  set(QUORVAN_IMPLIB_TOOL ${PROJECT_SOURCE_DIR}/scripts/implib.py)
  add_custom_command(
    OUTPUT ${QUORVAN_MSVC_IMPLIB}
    COMMAND ${QUORVAN_LLVM_DLLTOOL} -m ${dlltool_machine} -d ${msvc_def_file} -l ${QUORVAN_MSVC_IMPLIB}.tmp
    COMMAND ${QUORVAN_SDK_PYTHON} ${QUORVAN_IMPLIB_TOOL} name-by-symbol ${QUORVAN_MSVC_IMPLIB}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${QUORVAN_MSVC_IMPLIB}.tmp ${QUORVAN_MSVC_IMPLIB}
    DEPENDS ${msvc_def_file} ${QUORVAN_IMPLIB_TOOL}
    COMMENT "Making the MSVC import library lib/Quorvandll.lib"
    VERBATIM)
  add_custom_target(Quorvandll_msvc_implib ALL DEPENDS ${QUORVAN_MSVC_IMPLIB})

  # quorvan.lib: the handle API's names are plain cdecl ones, which
  # llvm-dlltool takes from quorvan.def as it stands (on i386 each symbol
  # gains the C underscore and imports the name without it).
  set(QUORVAN_MSVC_HANDLE_IMPLIB ${CMAKE_BINARY_DIR}/lib/quorvan.lib)
  add_custom_command(
    OUTPUT ${QUORVAN_MSVC_HANDLE_IMPLIB}
    COMMAND ${QUORVAN_LLVM_DLLTOOL} -m ${dlltool_machine} -d ${QUORVAN_HANDLE_DEF_FILE} -l ${QUORVAN_MSVC_HANDLE_IMPLIB}
    DEPENDS ${QUORVAN_HANDLE_DEF_FILE}
    COMMENT "Making the MSVC import library lib/quorvan.lib"
    VERBATIM)
  add_custom_target(quorvan_msvc_implib ALL DEPENDS ${QUORVAN_MSVC_HANDLE_IMPLIB})

  # --- install tree -------------------------------------------------------
  set(arch ${QUORVAN_SDK_ARCH})
  install(TARGETS Quorvandll RUNTIME DESTINATION ${arch}/bin ARCHIVE DESTINATION ${arch}/lib)
  install(FILES ${QUORVAN_MSVC_IMPLIB} DESTINATION ${arch}/lib)
  install(FILES $<TARGET_FILE:Quorvandll_simulated> DESTINATION ${arch}/simulated)
  install(TARGETS quorvan_dll RUNTIME DESTINATION ${arch}/bin ARCHIVE DESTINATION ${arch}/lib)
  install(FILES ${QUORVAN_MSVC_HANDLE_IMPLIB} DESTINATION ${arch}/lib)
  install(FILES $<TARGET_FILE:quorvan_simulated> DESTINATION ${arch}/simulated)
  # The network library and Cyclone DDS (cmake/QuorvanDDS.cmake) beside each quorvan.dll, with DDS's
  # licence. As files: the network library's import library is no part of the SDK.
  if(QUORVAN_DDS_FOUND)
    foreach(folder bin simulated)
      install(FILES $<TARGET_FILE:quorvan_net> ${QUORVAN_DDS_RUNTIME} DESTINATION ${arch}/${folder})
    endforeach()
    install(FILES ${QUORVAN_DDS_SOURCE_DIR}/LICENSE DESTINATION docs RENAME cyclonedds-LICENSE.txt)
  endif()
  if(TARGET quorvan)
    install(TARGETS quorvan RUNTIME DESTINATION ${arch}/bin)
    # The viewer's guide, with the picture it shows, beside the tool it describes.
    install(FILES ${PROJECT_SOURCE_DIR}/docs/view.md ${PROJECT_SOURCE_DIR}/docs/view.png DESTINATION docs)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/include/Quorvandll.h ${PROJECT_SOURCE_DIR}/include/quorvan.h DESTINATION include)
  install(FILES ${QUORVAN_SDK_EXAMPLE} ${QUORVAN_SDK_HANDLE_EXAMPLE} DESTINATION examples)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/windows-sdk.md ${PROJECT_SOURCE_DIR}/docs/recording.md DESTINATION docs)
  # The .NET assembly (AnyCPU: one for both bitnesses) finds the DLLs in x86/bin and x64/bin beside dotnet/.
  if(QUORVAN_DOTNET_ASSEMBLY)
    install(FILES ${QUORVAN_DOTNET_ASSEMBLY} ${QUORVAN_DOTNET_DOCS} ${QUORVAN_DOTNET_EXAMPLE} DESTINATION dotnet)
    install(FILES ${QUORVAN_DOTNET_EXAMPLE_SOURCES} DESTINATION dotnet/examples/ListAndGrab)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/dotnet.md DESTINATION docs)
  endif()

  set(CPACK_GENERATOR ZIP)
  set(QUORVAN_SDK_X86_BUILD "" CACHE PATH
      "64-bit build: the 32-bit build tree whose x86/ folder the SDK zip also holds (empty: x64/ alone)")
  if(QUORVAN_SDK_ARCH STREQUAL x64 AND QUORVAN_SDK_X86_BUILD)
    # Both bitnesses: the 32-bit tree must have been built; its install
    # rules are run as they stand.
    set(CPACK_INSTALL_CMAKE_PROJECTS "${QUORVAN_SDK_X86_BUILD};Quorvan;ALL;/" "${CMAKE_BINARY_DIR};Quorvan;ALL;/")
    # Read by cpack before it installs anything: says what is missing rather
    # than failing inside the other tree's install rules.
    set(x86_dll ${QUORVAN_SDK_X86_BUILD}/bin/Quorvandll.dll)
    set(x86_dds_check "")
    if(QUORVAN_DDS_FOUND)
      foreach(file ddsc.dll quorvan_net.dll)
        string(APPEND x86_dds_check " OR NOT EXISTS \"${QUORVAN_SDK_X86_BUILD}/bin/${file}\"")
      endforeach()
    endif()
    file(WRITE ${CMAKE_BINARY_DIR}/sdk/CPackProjectConfig.cmake
         "if(NOT EXISTS \"${QUORVAN_SDK_X86_BUILD}/cmake_install.cmake\" OR NOT EXISTS \"${x86_dll}\"${x86_dds_check})\n"
         "  message(FATAL_ERROR \"The SDK zip also holds the 32-bit build, and ${QUORVAN_SDK_X86_BUILD} has none: \"\n"
         "          \"build it first (cmake --preset windows && cmake --build --preset windows), or configure \"\n"
         "          \"this tree with -DQUORVAN_SDK_X86_BUILD= for a zip of the 64-bit build alone.\")\n"
         "endif()\n")
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/sdk/CPackProjectConfig.cmake)
    set(CPACK_SYSTEM_NAME windows)
    set(QUORVAN_SDK_ARCHES x86 x64)
  elseif(QUORVAN_SDK_ARCH STREQUAL x64)
    set(CPACK_SYSTEM_NAME win64)
    set(QUORVAN_SDK_ARCHES x64)
  else()
    set(CPACK_SYSTEM_NAME win32)
    set(QUORVAN_SDK_ARCHES x86)
  endif()
else()
  install(TARGETS Quorvandll_linux quorvan_linux LIBRARY DESTINATION lib)
  if(TARGET quorvan_net)
    # Beside libquorvan.so, which loads it for sensors on the network.
    install(TARGETS quorvan_net LIBRARY DESTINATION lib)
  endif()
  if(TARGET quorvan)
    install(TARGETS quorvan RUNTIME DESTINATION bin)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/include/Quorvandll.h ${PROJECT_SOURCE_DIR}/include/quorvan.h DESTINATION include)
  # The simulated sensor's own controls, which libQuorvandll.so exports too.
  install(FILES ${PROJECT_SOURCE_DIR}/sim/qsim_c.h DESTINATION include)

  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME linux)
endif()

# --- CMake package and pkg-config file --------------------------------------
# find_package(Quorvandll CONFIG) and pkg-config quorvandll, both relocatable:
# they find the tree from their own place in it. The folders below, relative
# to the install prefix, are where the rules above put the files.
#
# A Windows SDK that keeps each bitness in a folder of its own (QUORVAN_SDK_ARCH
# names this build's: x86 or x64) has one CMake package at the top, the same
# file from either build, which picks the folder of the consumer's bitness;
# and one quorvandll.pc per bitness folder. A tree of one bitness at the top
# has its package refuse a consumer of the other bitness.
include(CMakePackageConfigHelpers)
if(WIN32)
  set(QUORVAN_CONFIG_PLATFORM windows)
else()
  set(QUORVAN_CONFIG_PLATFORM linux)
endif()
if(WIN32 AND QUORVAN_SDK_ARCH)
  set(QUORVAN_CONFIG_PER_ARCH ON)
  set(arch_dir ${QUORVAN_SDK_ARCH}/)
else()
  set(QUORVAN_CONFIG_PER_ARCH OFF)
  set(arch_dir "")
endif()
# Relative to the bitness folder (or the top, for a tree of one bitness).
set(QUORVAN_INSTALL_BINDIR bin)
set(QUORVAN_INSTALL_LIBDIR lib)
set(QUORVAN_INSTALL_SIMDIR simulated)
# Relative to the top.
set(QUORVAN_INSTALL_INCLUDEDIR include)
set(QUORVAN_INSTALL_CMAKEDIR lib/cmake/Quorvandll)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorvandllConfig.cmake.in
  ${CMAKE_BINARY_DIR}/sdk/QuorvandllConfig.cmake
  INSTALL_DESTINATION ${QUORVAN_INSTALL_CMAKEDIR}
  PATH_VARS QUORVAN_INSTALL_INCLUDEDIR
  NO_CHECK_REQUIRED_COMPONENTS_MACRO)
if(QUORVAN_CONFIG_PER_ARCH)
  # The package picks the bitness itself.
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/QuorvandllConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
else()
  # Also refuses a consumer of the other bitness.
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/QuorvandllConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
endif()
install(FILES ${CMAKE_BINARY_DIR}/sdk/QuorvandllConfig.cmake ${CMAKE_BINARY_DIR}/sdk/QuorvandllConfigVersion.cmake
        DESTINATION ${QUORVAN_INSTALL_CMAKEDIR})

set(pc_dir ${arch_dir}${QUORVAN_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QUORVAN_PC_LIBDIR /prefix/${pc_dir} /prefix/${arch_dir}${QUORVAN_INSTALL_LIBDIR})
file(RELATIVE_PATH QUORVAN_PC_INCLUDEDIR /prefix/${pc_dir} /prefix/${QUORVAN_INSTALL_INCLUDEDIR})
string(REGEX REPLACE "/$" "" QUORVAN_PC_LIBDIR "${QUORVAN_PC_LIBDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvandll.pc.in ${CMAKE_BINARY_DIR}/sdk/quorvandll.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvan.pc.in ${CMAKE_BINARY_DIR}/sdk/quorvan.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/sdk/quorvandll.pc ${CMAKE_BINARY_DIR}/sdk/quorvan.pc DESTINATION ${pc_dir})

set(CPACK_PACKAGE_NAME Quorvan-SDK)
set(CPACK_PACKAGE_VENDOR Quorvan)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# The shipped binaries carry no debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")
include(CPack)
