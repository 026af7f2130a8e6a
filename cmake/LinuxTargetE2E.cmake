# The probe and end-to-end drivers run a second time against the programs
# of each Linux target's build (tools/linux-targets), under qemu-user or
# natively as the table says: tests <arch>.<name>, label <arch>. They need
# that build's tcpsink, so a target's tests exist only once it has been
# built (in TCPSINK_TARGET_BUILDS_DIR/<arch>).
include(OtherTargetDrivers)

set(_tcpsink_targets_tool "${PROJECT_SOURCE_DIR}/tools/linux-targets")
execute_process(COMMAND bash "${_tcpsink_targets_tool}" list OUTPUT_VARIABLE _tcpsink_targets COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" _tcpsink_targets "${_tcpsink_targets}")

function(tcpsink_target_field arch field out)
  execute_process(COMMAND bash "${_tcpsink_targets_tool}" get ${arch} ${field} OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

foreach(arch IN LISTS _tcpsink_targets)
  set(build "${TCPSINK_TARGET_BUILDS_DIR}/${arch}")
  if(NOT EXISTS "${build}/tcpsink")
    message(STATUS "No ${build}/tcpsink yet: the ${arch} tests are left out")
    continue()
  endif()
  # Run as the build's own tests run (cmake/LinuxCross.cmake).
  tcpsink_target_field(${arch} run run)
  tcpsink_target_field(${arch} bits bits)
  set(emulator "")
  if(run)
    separate_arguments(words UNIX_COMMAND "${run}")
    list(POP_FRONT words qemu_name)
    find_program(TCPSINK_QEMU_${arch} NAMES ${qemu_name} REQUIRED)
    list(JOIN words " " options)
    set(run "${TCPSINK_QEMU_${arch}} ${options} ")
    set(emulator "TCPSINK_TARGET_EMULATOR=qemu-user")
  endif()
  set(environment
      "TCPSINK_TARGET=${arch}"
      "TCPSINK_TARGET_BITS=${bits}"
      ${emulator}
      "TCPSINK_SERVER_CMD=${run}${build}/tcpsink"
      "TCPSINK_LOG_PROBE_CMD=${run}${build}/tests/log_probe"
      "TCPSINK_HANDLER_PROBE_CMD=${run}${build}/tests/handler_probe")
  tcpsink_drivers_against(${arch} "${environment}")
endforeach()
