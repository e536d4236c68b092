# Eclipse Cyclone DDS 0.10.2 for every build.
#
#   quorvan_ddsc            what a target links for <dds/dds.h> and the library (always defined; empty when
#                           QUORVAN_DDS_FOUND is OFF)
#   QUORVAN_DDS_FOUND       ON when there is a library to link
#   QUORVAN_DDS_RUNTIME     Windows: the DLL (<build>/bin/ddsc.dll, where the tool and the test programs are)
#   QUORVAN_DDS_LINUX_BUILD Windows: the Linux build tree whose programs the tests across the two talk to
#                           (dds.cross, wine.network.*)
#   quorvan_idl_c(OUT_SOURCES_VAR OUT_DIR idl_file...)
#                           the C type code of each IDL file, made by the host's idlc:
#                           OUT_DIR/<name>.c and <name>.h; OUT_SOURCES_VAR gets the .c files
#
# Linux takes Debian's build (cyclonedds-dev). Debian has no mingw build of it, so the Windows builds make
# their own from the pristine upstream release in the shared vendor folder (QUORVAN_DDS_ARCHIVE, checked
# against its hash; without the archive, upstream's git at the same commit), patched by
# cmake/dds_mingw_patch.cmake for mingw's headers. It is a build of its own (ExternalProject) at build time:
# our warnings and layer checks never reach its sources, the configure of this tree does not wait for it, and
# a configure again does not build it again. It is the release Debian ships, so that the host's idlc makes
# the type code for both and Linux and Windows programs speak the same protocol.

set(QUORVAN_DDS_VERSION 0.10.2)

find_program(QUORVAN_IDLC idlc HINTS /usr/bin DOC "Cyclone DDS's IDL compiler of the build machine (cyclonedds-tools)")

function(quorvan_idl_c out_sources_var out_dir)
  if(NOT QUORVAN_IDLC)
    message(FATAL_ERROR "quorvan_idl_c: no idlc (Debian package cyclonedds-tools; scripts/install-deps.sh)")
  endif()
  get_filename_component(out_dir ${out_dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  set(sources)
  foreach(idl IN LISTS ARGN)
    get_filename_component(idl ${idl} ABSOLUTE)
    get_filename_component(name ${idl} NAME_WE)
    get_filename_component(idl_dir ${idl} DIRECTORY)
    # An IDL file includes those beside it.
    file(GLOB idl_deps ${idl_dir}/*.idl)
    add_custom_command(
      OUTPUT ${out_dir}/${name}.c ${out_dir}/${name}.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${QUORVAN_IDLC} -x final -l c -I ${idl_dir} -o ${out_dir} ${idl}
      DEPENDS ${idl_deps} ${QUORVAN_IDLC}
      COMMENT "Making the C type code of ${name}.idl"
      VERBATIM)
    list(APPEND sources ${out_dir}/${name}.c)
  endforeach()
  set(${out_sources_var} ${sources} PARENT_SCOPE)
endfunction()

add_library(quorvan_ddsc INTERFACE)

if(NOT WIN32)
  find_package(CycloneDDS 0.10 CONFIG QUIET)
  if(CycloneDDS_FOUND AND TARGET CycloneDDS::ddsc)
    target_link_libraries(quorvan_ddsc INTERFACE CycloneDDS::ddsc)
    set(QUORVAN_DDS_FOUND ON)
    message(STATUS "Cyclone DDS ${CycloneDDS_VERSION}: ${CycloneDDS_DIR}")
  else()
    set(QUORVAN_DDS_FOUND OFF)
    message(STATUS "no Cyclone DDS (Debian package cyclonedds-dev): nothing that needs it is built")
  endif()
  return()
endif()

# --- Windows: our own build --------------------------------------------------
include(ExternalProject)

set(QUORVAN_DDS_LINUX_BUILD ${PROJECT_SOURCE_DIR}/build/linux CACHE PATH
    "The Linux build tree whose programs the Windows build's tests across the two talk to (dds.cross, wine.network.*)")

set(archive_default "")
foreach(candidate ${CMAKE_SOURCE_DIR}/../shared/vendor/cyclonedds-${QUORVAN_DDS_VERSION}.tar.xz
                  /work/shared/vendor/cyclonedds-${QUORVAN_DDS_VERSION}.tar.xz)
  if(EXISTS ${candidate})
    get_filename_component(archive_default ${candidate} REALPATH)
    break()
  endif()
endforeach()
set(QUORVAN_DDS_ARCHIVE "${archive_default}" CACHE FILEPATH
    "The pristine Cyclone DDS ${QUORVAN_DDS_VERSION} archive (git archive of tag ${QUORVAN_DDS_VERSION}); empty: upstream's git")
set(QUORVAN_DDS_JOBS 4 CACHE STRING "Parallel jobs of the Cyclone DDS build")

if(QUORVAN_DDS_ARCHIVE)
  if(NOT EXISTS ${QUORVAN_DDS_ARCHIVE})
    message(FATAL_ERROR "QUORVAN_DDS_ARCHIVE: no ${QUORVAN_DDS_ARCHIVE}")
  endif()
  set(dds_source URL ${QUORVAN_DDS_ARCHIVE}
                 URL_HASH SHA256=7d25e8df20540cea5af7c91ea05a18af17f453b3e406ec516f1ae945c152118a
                 DOWNLOAD_EXTRACT_TIMESTAMP OFF)
  message(STATUS "Cyclone DDS ${QUORVAN_DDS_VERSION}: built from ${QUORVAN_DDS_ARCHIVE}")
else()
  set(dds_source GIT_REPOSITORY https://github.com/eclipse-cyclonedds/cyclonedds.git
                 GIT_TAG 9995905bce6c4cf9f740d6438bbf7fcfd1c83dfd
                 GIT_SHALLOW OFF)
  message(STATUS "Cyclone DDS ${QUORVAN_DDS_VERSION}: no archive, built from upstream's git (network)")
endif()

set(dds_prefix ${CMAKE_BINARY_DIR}/_deps/cyclonedds)
set(dds_install ${dds_prefix}/install)
set(QUORVAN_DDS_RUNTIME ${CMAKE_BINARY_DIR}/bin/ddsc.dll)
set(dds_implib ${dds_install}/lib/libddsc.dll.a)

# The C library alone: no security plugins, OpenSSL, shared memory (iceoryx) or tools, which need what the
# mingw builds do not have; its type and topic discovery as upstream has them. Linked as our DLLs are
# (the toolchain's -static), so ddsc.dll imports only system DLLs.
ExternalProject_Add(cyclonedds_build
  ${dds_source}
  PREFIX ${dds_prefix}
  PATCH_COMMAND ${CMAKE_COMMAND} -P ${CMAKE_CURRENT_LIST_DIR}/dds_mingw_patch.cmake
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DQUORVAN_MINGW_PREFIX=${QUORVAN_MINGW_PREFIX}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=${dds_install}
    -DBUILD_SHARED_LIBS=ON
    -DENABLE_SECURITY=OFF -DENABLE_SSL=OFF -DENABLE_SHM=OFF
    -DBUILD_IDLC=OFF -DBUILD_DDSPERF=OFF -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j ${QUORVAN_DDS_JOBS}
  INSTALL_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target install
  # Beside quorvan.exe and the test programs, which load it from their own folder.
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dds_install}/bin/ddsc.dll ${QUORVAN_DDS_RUNTIME}
  BUILD_BYPRODUCTS ${QUORVAN_DDS_RUNTIME} ${dds_implib}
  LOG_DOWNLOAD ON LOG_PATCH ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
ExternalProject_Get_Property(cyclonedds_build SOURCE_DIR)
set(QUORVAN_DDS_SOURCE_DIR ${SOURCE_DIR})

# An imported target needs its include folder at configure time; the sub-build fills it.
file(MAKE_DIRECTORY ${dds_install}/include)
add_library(quorvan_ddsc_dll SHARED IMPORTED GLOBAL)
set_target_properties(quorvan_ddsc_dll PROPERTIES
  IMPORTED_LOCATION ${QUORVAN_DDS_RUNTIME}
  IMPORTED_IMPLIB ${dds_implib}
  INTERFACE_INCLUDE_DIRECTORIES ${dds_install}/include)
target_link_libraries(quorvan_ddsc INTERFACE quorvan_ddsc_dll)
add_dependencies(quorvan_ddsc cyclonedds_build)
set(QUORVAN_DDS_FOUND ON)
