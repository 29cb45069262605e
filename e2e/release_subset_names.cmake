# Fails when a name in a test program's release subset names none of its
# tests: a filter that matches nothing runs nothing against the Release
# programs, and says so nowhere.
#
#   cmake -DPROGRAM=<test program> -DNAMES=<Suite.Test:Suite.Test...> -P release_subset_names.cmake
string(REPLACE ":" ";" names "${NAMES}")
set(unknown)
foreach(name IN LISTS names)
  execute_process(COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_filter=${name}"
                  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} could not list its tests (status ${status}); build it again.")
  endif()
  # A test is listed under its suite as a line of its own, indented.
  if(NOT listed MATCHES "\n  [^ \n]")
    list(APPEND unknown "${name}")
  endif()
endforeach()
if(unknown)
  list(JOIN unknown ", " unknown)
  get_filename_component(program "${PROGRAM}" NAME)
  message(FATAL_ERROR "The release subset of ${program} names ${unknown}, which matches none of its "
                      "tests: give each test's current name in `halvora_release_tests` "
                      "(e2e/CMakeLists.txt).")
endif()
