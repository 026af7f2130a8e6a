# The probe and end-to-end drivers run a second time, against the programs
# of an ARM Linux build under qemu-user: tests <target>.<name>, label
# <target> (arm64, armhf). They need that build's tcpsink, so they exist
# only once it has been built.
include(OtherTargetDrivers)

function(tcpsink_drivers_under_qemu target build qemu_name)
  if(NOT EXISTS "${build}/tcpsink")
    message(STATUS "No ${build}/tcpsink yet: the ${target} tests under qemu-user are left out")
    return()
  endif()
  # Against the target's multiarch runtime, as the build's own tests run
  # (cmake/LinuxCross.cmake).
  find_program(TCPSINK_QEMU_${target} NAMES ${qemu_name} REQUIRED)
  set(run "${TCPSINK_QEMU_${target}} -L /")
  set(environment
      "TCPSINK_TARGET=${target}"
      "TCPSINK_SERVER_CMD=${run} ${build}/tcpsink"
      "TCPSINK_LOG_PROBE_CMD=${run} ${build}/tests/log_probe"
      "TCPSINK_HANDLER_PROBE_CMD=${run} ${build}/tests/handler_probe")
  tcpsink_drivers_against(${target} "${environment}")
endfunction()
