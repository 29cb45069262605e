# cmake -D TEST_EXECUTABLE=... -D TEST_WORKING_DIR=... -D TEST_ENVIRONMENT=...
#       [-D ALONE_SUITES=...] -D CTEST_FILE=... -P SuiteTests.cmake
#
# Run after a unit test program is built: lists its cases and writes, into
# CTEST_FILE, one CTest test per GoogleTest suite (`Suite`, `Prefix/Suite`
# or `Suite/0`), which runs all of that suite's cases in one process. A
# sanitizer-built process takes a third of a second to start and end, which
# one process per case paid some two thousand times a run.
#
# The program's main (cmake/test_main.cc) exits 77 when no case failed but
# some skipped: the suite is then listed as skipped, and a failed case fails
# it whatever else skipped.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the cases of ${TEST_EXECUTABLE} failed (${status}); "
    "run it with --gtest_list_tests to see why:\n${errors}${listing}")
endif()

# `  # GetParam() = ...` and `  # TypeParam = ...` follow a name; what they
# print is no part of it.
string(REGEX REPLACE "  # [^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    # A suite is disabled when GoogleTest runs none of its cases.
    if(suite MATCHES "(^|/)DISABLED_")
      set(enabled_${suite} FALSE)
    else()
      set(enabled_${suite} "")
    endif()
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)$" AND DEFINED suite)
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT enabled_${suite} STREQUAL "FALSE")
      set(enabled_${suite} TRUE)
    endif()
  elseif(NOT line STREQUAL "")
    file(REMOVE "${CTEST_FILE}")
    message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests printed `${line}`, which names "
      "neither a suite nor a case: only the listing may go to its standard output.")
  endif()
endforeach()

set(environment "")
foreach(variable IN LISTS TEST_ENVIRONMENT)
  string(APPEND environment " [==[${variable}]==]")
endforeach()
set(script "")
foreach(suite IN LISTS suites)
  string(APPEND script
    "add_test([=[${suite}]=] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " SKIP_RETURN_CODE 77 ENVIRONMENT${environment})\n")
  if(NOT enabled_${suite})
    string(APPEND script "set_tests_properties([=[${suite}]=] PROPERTIES DISABLED TRUE)\n")
  endif()
  if(suite IN_LIST ALONE_SUITES)
    string(APPEND script "set_tests_properties([=[${suite}]=] PROPERTIES RUN_SERIAL TRUE LABELS alone)\n")
  endif()
endforeach()
foreach(suite IN LISTS ALONE_SUITES)
  if(NOT suite IN_LIST suites)
    file(REMOVE "${CTEST_FILE}")
    message(FATAL_ERROR "${TEST_EXECUTABLE} has no suite ${suite}, which is to run alone.")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
