# The probe and end-to-end drivers run a second time, against the programs
# of a Windows build under Wine: tests wine.<name>, label wine. They need
# that build's tcpsink.exe, so they exist only once it has been built.
set(windows_build "${TCPSINK_WINDOWS_BUILD_DIR}")
if(NOT EXISTS "${windows_build}/tcpsink.exe")
  message(STATUS "No ${windows_build}/tcpsink.exe yet: the tests under Wine are left out")
  return()
endif()
include(WineTesting)

set(run "${TCPSINK_WINE_TOOLS}/run-under-wine")
set(wine_programs
    "TCPSINK_TARGET=windows"
    "TCPSINK_SERVER_CMD=${run} ${windows_build}/tcpsink.exe"
    "TCPSINK_LOG_PROBE_CMD=${run} ${windows_build}/tests/log_probe.exe"
    "TCPSINK_HANDLER_PROBE_CMD=${run} ${windows_build}/tests/handler_probe.exe"
    "TCPSINK_CONSOLE_EVENT_CMD=${run} ${windows_build}/tests/windows/console_event.exe")
set(wine_environment ${TCPSINK_WINE_ENVIRONMENT} ${wine_programs})

foreach(driver probe_tests e2e_tests)
  gtest_discover_tests(${driver} TEST_PREFIX wine. TEST_LIST wine_${driver} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
                       PROPERTIES LABELS wine TIMEOUT 300)
  # Read by ctest after the discovered tests: gtest_discover_tests cannot
  # pass a list such as ENVIRONMENT through its PROPERTIES.
  set(properties "${CMAKE_CURRENT_BINARY_DIR}/wine_${driver}_properties.cmake")
  file(WRITE "${properties}"
       "if(DEFINED wine_${driver})\n"
       "  set_tests_properties(\${wine_${driver}} PROPERTIES FIXTURES_REQUIRED wine\n"
       "                      ENVIRONMENT [==[${wine_environment}]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties}")
endforeach()
