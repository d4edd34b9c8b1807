# GoogleTest is built from Debian's sources so that the same flags (sanitizers,
# the mingw cross compiler) apply to it as to our code.
if(TARVENHOLD_TESTS)
  enable_testing()
  set(TV_GTEST_SOURCE /usr/src/googletest)
  if(NOT EXISTS ${TV_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${TV_GTEST_SOURCE} is missing: run scripts/setup")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${TV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endif()

# tv_test(name [WINE] LABELS label... SOURCES file... LIBS lib...)
# One test program; on Linux each of its tests becomes a CTest test. In the
# Windows build only the programs marked WINE (run under wine from the Linux
# build, cmake/windows_tests.cmake) are built by default; the others are
# built on demand (cmake --build build/windows --target NAME), which keeps
# the test run's CPU time within its budget.
function(tv_test name)
  if(NOT TARVENHOLD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "WINE" "" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock_main)
  # A program's test files compile as one unit: each alone spends most of its
  # time on the same headers and on code for the same templates (GoogleTest,
  # JSON), which halves the test build's CPU time. Helpers in the files'
  # unnamed namespaces must therefore have names of their own.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  if(NOT CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
  else()
    tv_windows_on_demand(${name} ${T_WINE})
  endif()
endfunction()

# tv_windows_on_demand(target [keep]): in the Windows build a test-only
# target is left out of the default build unless keep is true.
function(tv_windows_on_demand target)
  if(CMAKE_CROSSCOMPILING AND NOT ARGV1)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/windows_tests.cmake)
