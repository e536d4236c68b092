# The layers of the source tree, enforced by the include path.
#
# Every include names its folder from the top of the tree ("sim/sim.h",
# "usb_dll/link/device.h"). A target does not get the top of the tree as an
# include folder: it gets a folder of its own in the build tree that holds
# links to just the top-level folders it may use, so an include from any
# other folder does not compile. docs/HACKING.md lists who may use what.
#
#   quorvan_layers(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>...)
#
# A folder may be nested ("tests/support"). "include" stands for the public
# header, which is included by its bare name ("Quorvandll.h").
function(quorvan_layers target scope)
  # The tree this file belongs to, also when another project (fuzz/) adds it.
  get_filename_component(source_root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.. ABSOLUTE)
  # One folder per call, so that several calls for a target add up.
  string(JOIN "+" key ${ARGN})
  string(REPLACE "/" "~" key "${key}")
  set(root ${CMAKE_BINARY_DIR}/layers/${target}/${scope}/${key})
  # Links only; removing them never touches what they point to.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(folder IN LISTS ARGN)
    if(folder STREQUAL "include")
      target_include_directories(${target} ${scope} ${source_root}/include)
      continue()
    endif()
    if(NOT IS_DIRECTORY ${source_root}/${folder})
      message(FATAL_ERROR "quorvan_layers(${target}): no folder ${folder}")
    endif()
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source_root}/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# An include that climbs out of its folder ("../usb_dll/...") would step
# around the layers; the configure refuses it.
function(quorvan_refuse_climbing_includes)
  set(patterns)
  foreach(folder usb_dll sim simwin protocol winshim tools tests fuzz bench examples include)
    list(APPEND patterns ${PROJECT_SOURCE_DIR}/${folder}/*.h ${PROJECT_SOURCE_DIR}/${folder}/*.hpp
         ${PROJECT_SOURCE_DIR}/${folder}/*.c ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  endforeach()
  file(GLOB_RECURSE sources LIST_DIRECTORIES false ${patterns})
  foreach(source IN LISTS sources)
    file(STRINGS ${source} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
    if(climbing)
      file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${source})
      message(FATAL_ERROR "${name}: include through '..' (name the folder from the top of the tree): ${climbing}")
    endif()
  endforeach()
endfunction()
quorvan_refuse_climbing_includes()
