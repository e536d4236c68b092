# quorvan_gtest(<name> SOURCES <file>... [LINK <target>...] [LAYERS <folder>...]
#               [ONE_TEST | SHARDS <n>])
#
# A GoogleTest program of the Linux build: linked with gtest_main and what
# LINK names, seeing the folders LAYERS names besides what those targets give
# (cmake/QuorvanLayers.cmake), with our warnings. Each test becomes a ctest
# entry of its own; with ONE_TEST the program is one entry (for a program
# whose summary counts all it ran); with SHARDS it is n entries that split its
# tests by GoogleTest's own sharding, each test in exactly one.
function(quorvan_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ONE_TEST" "SHARDS" "SOURCES;LINK;LAYERS")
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
  elseif(arg_SHARDS)
    math(EXPR last "${arg_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}_${shard} COMMAND ${name})
      set_tests_properties(${name}_${shard} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${arg_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
