# Cross-build for another Linux architecture with Debian's cross-compiler
# TRIPLET-g++, against the target's C and C++ libraries in /usr/TRIPLET.
# The toolchain of every preset of tools/linux-targets' table: the preset
# names the architecture in TCPSINK_TARGET_ARCH, and the table gives the
# rest (the triplet, the processor, the program interpreter, how its
# programs run here).
set(CMAKE_SYSTEM_NAME Linux)

# try_compile's projects read this file again, and need the architecture.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TCPSINK_TARGET_ARCH)
if(NOT TCPSINK_TARGET_ARCH)
  message(FATAL_ERROR "TCPSINK_TARGET_ARCH names no architecture (tools/linux-targets list)")
endif()
execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../tools/linux-targets" get ${TCPSINK_TARGET_ARCH}
                OUTPUT_VARIABLE _tcpsink_fields RESULT_VARIABLE _tcpsink_result ERROR_VARIABLE _tcpsink_error)
if(NOT _tcpsink_result EQUAL 0)
  message(FATAL_ERROR "tools/linux-targets get ${TCPSINK_TARGET_ARCH} failed: ${_tcpsink_error}")
endif()
string(REGEX MATCHALL "[^\n]+" _tcpsink_fields "${_tcpsink_fields}")
foreach(_tcpsink_field IN LISTS _tcpsink_fields)
  string(REGEX MATCH "^([a-z_0-9]+)=(.*)$" _tcpsink_match "${_tcpsink_field}")
  string(TOUPPER "${CMAKE_MATCH_1}" _tcpsink_name)
  set(TCPSINK_TARGET_${_tcpsink_name} "${CMAKE_MATCH_2}")
endforeach()

set(CMAKE_SYSTEM_PROCESSOR ${TCPSINK_TARGET_PROCESSOR})
set(CMAKE_C_COMPILER ${TCPSINK_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TCPSINK_TARGET_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${TCPSINK_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under qemu-user (Debian's qemu-user), called by
# name: no binfmt registration is needed; or natively where this machine's
# kernel runs them (i386 on amd64). They run against the runtime the table
# names for this release: the archive's multiarch packages (libc6:ARCH,
# libstdc++6:ARCH: the libraries of a Debian machine of that architecture,
# which dpkg-shlibdeps also reads) with -L /, or, where those cannot be
# installed here, the cross toolchain's copy with -L /usr/TRIPLET. The two
# are not mixed: the cross copy's loader would pick a multiarch libc through
# the host's /etc/ld.so.cache.
set(TCPSINK_TARGET_RUNS 0)
if(TCPSINK_TARGET_RUN)
  separate_arguments(_tcpsink_run UNIX_COMMAND "${TCPSINK_TARGET_RUN}")
  list(POP_FRONT _tcpsink_run _tcpsink_qemu_name)
  find_program(TCPSINK_QEMU NAMES ${_tcpsink_qemu_name} NO_CMAKE_FIND_ROOT_PATH)
  if(TCPSINK_QEMU AND EXISTS "${TCPSINK_TARGET_ROOT}${TCPSINK_TARGET_LOADER}")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TCPSINK_QEMU} ${_tcpsink_run})
    set(TCPSINK_TARGET_RUNS 1)
  endif()
elseif(EXISTS "${TCPSINK_TARGET_LOADER}")
  set(TCPSINK_TARGET_RUNS 1)
endif()
