# The probe and end-to-end drivers run a second time, against the programs
# of a Windows build under Wine: tests wine.<name>, label wine. They need
# that build's tcpsink.exe, so they exist only once it has been built.
set(windows_build "${TCPSINK_WINDOWS_BUILD_DIR}")
if(NOT EXISTS "${windows_build}/tcpsink.exe")
  message(STATUS "No ${windows_build}/tcpsink.exe yet: the tests under Wine are left out")
  return()
endif()
set(TCPSINK_WINE_PREFIX "${windows_build}/wine/prefix")
include(WineTesting)

set(run "${TCPSINK_WINE_TOOLS}/run-under-wine")
set(wine_programs
    "TCPSINK_TARGET=windows"
    "TCPSINK_SERVER_CMD=${run} ${windows_build}/tcpsink.exe"
    "TCPSINK_LOG_PROBE_CMD=${run} ${windows_build}/tests/log_probe.exe"
    "TCPSINK_HANDLER_PROBE_CMD=${run} ${windows_build}/tests/handler_probe.exe"
    "TCPSINK_CONSOLE_EVENT_CMD=${run} ${windows_build}/tests/windows/console_event.exe"
    "TCPSINK_NOWAIT_PIPE_CMD=${run} ${windows_build}/tests/windows/nowait_pipe.exe"
    "TCPSINK_START_WITH_CMD=${run} ${windows_build}/tests/windows/start_with.exe"
    "TCPSINK_HOLD_SOCKETS_CMD=${run} ${windows_build}/tests/windows/hold_sockets.exe")
set(wine_environment ${TCPSINK_WINE_ENVIRONMENT} ${wine_programs})

include(OtherTargetDrivers)
tcpsink_drivers_against(wine "${wine_environment}" FIXTURES_REQUIRED wine)

# Wine can lose a Windows program's exit status (see CONTRIBUTING), so no
# test may depend on one: both drivers run once more, with every Windows
# program's status lost, as if the wineserver had sent each SIGKILL on its
# way out: tests wine.lost_exit_status.<name>, each case with its own time
# limit, as the wine.* ones have (the whole e2e driver took up to 600 s on
# 2 busy cores).
string(REPLACE "=${run} " "=${TCPSINK_WINE_TOOLS}/lose-exit-status ${run} " lost_programs "${wine_programs}")
tcpsink_drivers_against(wine.lost_exit_status "${TCPSINK_WINE_ENVIRONMENT};${lost_programs}" FIXTURES_REQUIRED wine)
