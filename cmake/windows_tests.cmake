# The Windows build's test programs, run under wine from the Linux build
# (label wine; skipped where wine or the Windows build is missing), each in a
# fresh wine prefix of its own (cmake/run-windows-test.sh).
set(TARVENHOLD_WINDOWS_BUILD "${PROJECT_SOURCE_DIR}/build/windows" CACHE PATH
    "The Windows build whose test programs run under wine")

# tv_wine_test(name PROGRAM path-in-the-Windows-build [PRIVATE_NET] [EXCLUDE Suite.Test...])
# PRIVATE_NET runs it in a network namespace with only loopback; EXCLUDE
# leaves those tests out.
function(tv_wine_test name)
  cmake_parse_arguments(W "PRIVATE_NET" "PROGRAM" "EXCLUDE" ${ARGN})
  set(command ${PROJECT_SOURCE_DIR}/cmake/run-windows-test.sh ${TARVENHOLD_WINDOWS_BUILD}/${W_PROGRAM})
  if(W_PRIVATE_NET)
    list(PREPEND command ${PROJECT_SOURCE_DIR}/desktop/testing/in-private-net)
  endif()
  if(W_EXCLUDE)
    list(JOIN W_EXCLUDE ":" excluded)
    list(APPEND command "--gtest_filter=-${excluded}")
  endif()
  add_test(NAME ${name} COMMAND ${command})
  set_tests_properties(${name} PROPERTIES LABELS wine TIMEOUT 300 SKIP_RETURN_CODE 77)
endfunction()

if(TARVENHOLD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  # Launch at login against the prefix's own registry, the user's folders.
  tv_wine_test(wine_platform_windows_desktop_tests PROGRAM platform/platform_windows_desktop_tests.exe)
  # The device's name as the machine has it: in a UTS namespace of its own
  # the machine is "front-desk-pc-01", longer than a NetBIOS name.
  add_test(NAME wine_host_name
           COMMAND unshare -Ur -u sh -c "hostname front-desk-pc-01 && exec \"$0\" \"$@\""
                   ${PROJECT_SOURCE_DIR}/cmake/run-windows-test.sh ${TARVENHOLD_WINDOWS_BUILD}/platform/platform_tests.exe
                   --gtest_filter=HostTest.*)
  set_tests_properties(wine_host_name PROPERTIES LABELS wine TIMEOUT 300 SKIP_RETURN_CODE 77
                       ENVIRONMENT TV_EXPECT_HOST_NAME=front-desk-pc-01)
  # Who listens on a loopback port (wine lists no owners: the check is skipped there).
  tv_wine_test(wine_listener_tests PROGRAM platform/listener_tests.exe)
  # The WinHTTP client ended by its limit or its context at each step, against
  # a loopback server that stalls there.
  tv_wine_test(wine_http_client_tests PROGRAM platform/http_client_tests.exe PRIVATE_NET)
  set_tests_properties(wine_http_client_tests PROPERTIES TIMEOUT 600 ENVIRONMENT WIN_TIMEOUT=540)
  # The bridge, the administrator steps, the tray and opening a server; the
  # stand-in agent listens on a loopback port.
  tv_wine_test(wine_desktop_tests PROGRAM desktop/desktop_tests.exe PRIVATE_NET)
endif()
