# The probe and end-to-end drivers run a second time, against the programs
# of an arm64 build under qemu-user: tests arm64.<name>, label arm64. They
# need that build's tcpsink, so they exist only once it has been built.
set(arm64_build "${TCPSINK_ARM64_BUILD_DIR}")
if(NOT EXISTS "${arm64_build}/tcpsink")
  message(STATUS "No ${arm64_build}/tcpsink yet: the tests under qemu-user are left out")
  return()
endif()
# Against the target's multiarch runtime, as the arm64 build's own tests run
# (cmake/aarch64-linux-gnu.cmake).
find_program(TCPSINK_QEMU_AARCH64 NAMES qemu-aarch64 REQUIRED)
set(run "${TCPSINK_QEMU_AARCH64} -L /")
set(arm64_environment
    "TCPSINK_TARGET=arm64"
    "TCPSINK_SERVER_CMD=${run} ${arm64_build}/tcpsink"
    "TCPSINK_LOG_PROBE_CMD=${run} ${arm64_build}/tests/log_probe"
    "TCPSINK_HANDLER_PROBE_CMD=${run} ${arm64_build}/tests/handler_probe")

include(OtherTargetDrivers)
tcpsink_drivers_against(arm64 "${arm64_environment}")
