# Writes the CTest entries of a test binary after it is built: one entry per test source file,
# running that file's tests in one process, since starting the sanitized binary costs more than
# most tests. The tests of the suites in OWN_PROCESS get an entry, and a process, each.
#
# cmake -D BINARY=... -D OUT=... -D SOURCE_DIR=... -D BUILD_DIR=... -D WORKING_DIR=...
#       [-D OWN_PROCESS=Suite1;Suite2] [-D TIMEOUT=300] -P discover.cmake
#
# Entries are named after the file relative to SOURCE_DIR without ".cc" ("http/stats_test"), or
# "Suite.Test" for the tests of OWN_PROCESS; each carries its file's folder as label.
cmake_minimum_required(VERSION 3.25)

foreach(var BINARY OUT SOURCE_DIR BUILD_DIR WORKING_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "discover.cmake: ${var} not set")
  endif()
endforeach()
if(NOT DEFINED TIMEOUT)
  set(TIMEOUT 300)
endif()

set(list_json "${OUT}.list.json")
file(REMOVE "${list_json}")
execute_process(
  COMMAND "${BINARY}" --gtest_list_tests "--gtest_output=json:${list_json}"
  WORKING_DIRECTORY "${WORKING_DIR}"
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out
  TIMEOUT 120)
if(NOT rc EQUAL 0 OR NOT EXISTS "${list_json}")
  message(FATAL_ERROR "discover.cmake: listing the tests of ${BINARY} failed (${rc}):\n${out}")
endif()
file(READ "${list_json}" json)
file(REMOVE "${list_json}")

# file_<key>: the file's filter patterns; keys in the order first seen. A suite whose tests all
# sit in one file is one pattern, "Suite.*"; otherwise each test is named.
set(keys)
set(own_entries)
string(JSON nsuites LENGTH "${json}" testsuites)
if(nsuites GREATER 0)
  math(EXPR last_suite "${nsuites} - 1")
  foreach(i RANGE ${last_suite})
    string(JSON suite GET "${json}" testsuites ${i})
    string(JSON suite_name GET "${suite}" name)
    string(JSON ntests LENGTH "${suite}" testsuite)
    math(EXPR last_test "${ntests} - 1")
    set(suite_keys)
    set(suite_tests)
    foreach(k RANGE ${last_test})
      string(JSON test_name GET "${suite}" testsuite ${k} name)
      string(JSON file GET "${suite}" testsuite ${k} file)
      # The compiler's name for the file: absolute, or relative to where the build runs.
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${BUILD_DIR}" NORMALIZE)
      cmake_path(IS_PREFIX SOURCE_DIR "${file}" NORMALIZE under)
      if(under)
        cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${SOURCE_DIR}")
      endif()
      string(REGEX REPLACE "\\.[^./]*$" "" key "${file}")
      list(APPEND suite_keys "${key}")
      list(APPEND suite_tests "${key}|${suite_name}.${test_name}")
    endforeach()
    list(REMOVE_DUPLICATES suite_keys)
    list(LENGTH suite_keys nkeys)
    if(suite_name IN_LIST OWN_PROCESS)
      list(APPEND own_entries ${suite_tests})
      continue()
    endif()
    foreach(key IN LISTS suite_keys)
      string(MAKE_C_IDENTIFIER "${key}" id)
      if(NOT key IN_LIST keys)
        list(APPEND keys "${key}")
        set(file_${id})
      endif()
      if(nkeys EQUAL 1)
        list(APPEND file_${id} "${suite_name}.*")
      else()
        foreach(t IN LISTS suite_tests)
          if(t MATCHES "^([^|]*)\\|(.*)$" AND CMAKE_MATCH_1 STREQUAL key)
            list(APPEND file_${id} "${CMAKE_MATCH_2}")
          endif()
        endforeach()
      endif()
    endforeach()
  endforeach()
endif()

set(script "# Written by discover.cmake from the tests of ${BINARY}.\n")
macro(add_entry name filter label)
  string(APPEND script
    "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " TIMEOUT ${TIMEOUT} LABELS [==[${label}]==])\n")
endmacro()
foreach(key IN LISTS keys)
  string(MAKE_C_IDENTIFIER "${key}" id)
  list(JOIN file_${id} ":" filter)
  string(REGEX REPLACE "/.*" "" label "${key}")
  add_entry("${key}" "${filter}" "${label}")
endforeach()
foreach(t IN LISTS own_entries)
  string(REGEX MATCH "^([^|]*)\\|(.*)$" _ "${t}")
  set(test "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "/.*" "" label "${CMAKE_MATCH_1}")
  add_entry("${test}" "${test}" "${label}")
endforeach()
file(WRITE "${OUT}" "${script}")
