# Cyclone DDS for the network library (net/). Linux takes Debian's package.
#   quorvan_ddsc            the target to link for <dds/dds.h> and the library
#   QUORVAN_DDS_FOUND       ON where the network library can be built
#   quorvan_idl_c(<out-sources-var> <out-dir> <idl>...)   the host's idlc, C code per IDL
find_program(QUORVAN_IDLC idlc)
set(QUORVAN_DDS_FOUND OFF)
if(NOT WIN32)
  find_package(CycloneDDS 0.10 CONFIG QUIET)
  if(CycloneDDS_FOUND AND QUORVAN_IDLC)
    add_library(quorvan_ddsc INTERFACE)
    target_link_libraries(quorvan_ddsc INTERFACE CycloneDDS::ddsc)
    set(QUORVAN_DDS_FOUND ON)
  endif()
endif()

function(quorvan_idl_c out_var out_dir)
  set(sources)
  file(MAKE_DIRECTORY ${out_dir})
  foreach(idl IN LISTS ARGN)
    get_filename_component(name ${idl} NAME_WE)
    get_filename_component(dir ${idl} DIRECTORY)
    file(GLOB idl_deps ${dir}/*.idl)
    add_custom_command(
      OUTPUT ${out_dir}/${name}.c ${out_dir}/${name}.h
      COMMAND ${QUORVAN_IDLC} -x final -l c -I ${dir} -o ${out_dir} ${idl}
      DEPENDS ${idl_deps}
      COMMENT "idlc ${name}.idl"
      VERBATIM)
    list(APPEND sources ${out_dir}/${name}.c)
  endforeach()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
