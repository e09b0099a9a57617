# Tests of the Windows program. Cross-built for Windows: the in-process tests that need nothing of
# POSIX, run under Wine through the cross-compiling emulator. Native Linux: windows_tests, which
# checks the Windows program under Wine from outside; the windows stage runs it, ctest does not
# (nor does a Linux cross build, arm64, build it).
if(WIN32)
  include(GoogleTest)
  add_executable(unit_tests
    auth_test.cpp
    connect/hostport_test.cpp
    platform/log_test.cpp
    request_test.cpp
    windows_helper_test.cpp
  )
  target_include_directories(unit_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(unit_tests PRIVATE proxy_core GTest::gtest_main)
  proxy_precompile(unit_tests <gtest/gtest.h>)
  # Listed when ctest runs, so that building needs no Wine.
  gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
elseif(NOT CMAKE_CROSSCOMPILING)
  add_executable(windows_tests windows_test.cpp support/system_main.cpp)
  target_link_libraries(windows_tests PRIVATE test_support)
  proxy_precompile(windows_tests <gtest/gtest.h>)
endif()
