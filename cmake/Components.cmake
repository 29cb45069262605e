# halvora_component(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...]
#                   [ALONE_SUITES suite...])
# One library per component; sources sit beside their headers and their tests.
# An ALONE_SUITES suite measures how its threads keep pace with each other,
# which processors shared with other tests decide: it runs alone, last (label
# `alone`).
# Headers are included by their path from the repository root ("codec/json.h").
function(halvora_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;ALONE_SUITES" ${ARGN})
  add_library(${name} STATIC ${C_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${C_DEPS})
  if(HALVORA_TESTS AND C_TESTS)
    add_executable(${name}_test ${C_TESTS})
    target_link_libraries(${name}_test PRIVATE ${name} ${C_TEST_DEPS} GTest::gtest halvora_test_main)
    target_compile_definitions(${name}_test PRIVATE
      HALVORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    halvora_suite_tests(${name}_test
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1"
      ALONE ${C_ALONE_SUITES})
  endif()
endfunction()

# halvora_suite_tests(<target> [ENVIRONMENT var=value...] [ALONE suite...])
# Registers one CTest test per GoogleTest suite of a unit test program that
# links halvora_test_main, from the cases the built program lists (see
# cmake/SuiteTests.cmake); each runs in the target's build directory.
function(halvora_suite_tests target)
  cmake_parse_arguments(S "" "" "ENVIRONMENT;ALONE" ${ARGN})
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  string(REPLACE ";" "$<SEMICOLON>" environment "${S_ENVIRONMENT}")
  string(REPLACE ";" "$<SEMICOLON>" alone "${S_ALONE}")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}"
      "-DTEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      "-DTEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      "-DTEST_ENVIRONMENT=${environment}"
      "-DALONE_SUITES=${alone}"
      "-DCTEST_FILE=${tests_file}"
      -P "${PROJECT_SOURCE_DIR}/cmake/SuiteTests.cmake"
    VERBATIM)
  # Until the program is built, one test says so in place of its suites.
  file(WRITE "${include_file}"
    "if(EXISTS [==[${tests_file}]==])\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test([=[${target}_NOT_BUILT]=] [=[${target}_NOT_BUILT]=])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
