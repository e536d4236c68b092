# quorvan_gtest(<name> SOURCES <file>... [LINK <target>...] [LAYERS <folder>...] [ONE_TEST])
#
# A GoogleTest program of the Linux build: linked with gtest_main and what
# LINK names, seeing the folders LAYERS names besides what those targets give
# (cmake/QuorvanLayers.cmake), with our warnings. Each test becomes a ctest
# entry of its own, or, with ONE_TEST, the program is one entry (for a test
# whose summary counts the whole program).
function(quorvan_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ONE_TEST" "" "SOURCES;LINK;LAYERS")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "quorvan_gtest(${name}): no SOURCES")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LINK} GTest::gtest_main)
  if(arg_LAYERS)
    quorvan_layers(${name} PRIVATE ${arg_LAYERS})
  endif()
  quorvan_warnings(${name})
  if(arg_ONE_TEST)
    add_test(NAME ${name} COMMAND ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
