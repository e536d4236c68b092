# quorvan_gtest(<name> SOURCES <file>... [LINK <target>...] [LAYERS <folder>...]
#               [ONE_TEST | SHARDS <n>])
#
# A GoogleTest program of the Linux build: linked with gtest_main and what
# LINK names, seeing the folders LAYERS names besides what those targets give
# (cmake/QuorvanLayers.cmake), with our warnings. Each test becomes a ctest
# entry of its own; with ONE_TEST the program is one entry (for a program
# whose summary counts all it ran); with SHARDS it is n entries that split its
# tests by GoogleTest's own sharding, each test in exactly one.
# Each GoogleTest case fails after QUORVAN_GTEST_TIMEOUT seconds rather than
# hanging the run: far past any case's time on a loaded 2-core machine (the
# longest take a few seconds), three times that under a sanitizer.
if(QUORVAN_SANITIZE OR QUORVAN_THREAD_SANITIZE)
  set(QUORVAN_GTEST_TIMEOUT 90)
else()
  set(QUORVAN_GTEST_TIMEOUT 30)
endif()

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
    set_tests_properties(${name} PROPERTIES TIMEOUT 120)
  elseif(arg_SHARDS)
    math(EXPR last "${arg_SHARDS} - 1")
    math(EXPR shardTimeout "${QUORVAN_GTEST_TIMEOUT} * 4")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}_${shard} COMMAND ${name})
      set_tests_properties(${name}_${shard} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${arg_SHARDS};GTEST_SHARD_INDEX=${shard}" TIMEOUT ${shardTimeout})
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${QUORVAN_GTEST_TIMEOUT})
  endif()
endfunction()

# quorvan_tests_need_wine_prefix()
#
# In the Windows build, at the end of a test folder's CMakeLists.txt: every
# test of the folder waits for wine.prefix. Two programs making one Wine
# prefix at once fail at random, and a test that starts Wine through a script
# is easy to add without the fixture; so a folder gives it to all its tests.
function(quorvan_tests_need_wine_prefix)
  if(NOT WIN32)
    return()
  endif()
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    if(NOT t STREQUAL "wine.prefix")
      set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED wine_prefix)
    endif()
  endforeach()
endfunction()
