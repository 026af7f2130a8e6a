# Cross-build for an ARM Linux target with Debian's cross-compiler
# TCPSINK_CROSS_PREFIX-g++, against the target's C and C++ libraries in
# /usr/TCPSINK_CROSS_PREFIX. Included by the toolchain file of each target
# (aarch64-linux-gnu.cmake, arm-linux-gnueabihf.cmake), which first sets
# CMAKE_SYSTEM_PROCESSOR, TCPSINK_CROSS_PREFIX, TCPSINK_TARGET_LOADER (the
# target's dynamic loader) and TCPSINK_QEMU_NAME (the qemu-user program).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${TCPSINK_CROSS_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${TCPSINK_CROSS_PREFIX}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${TCPSINK_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under qemu-user (Debian's qemu-user), called by
# name: no binfmt registration is needed. They run against the target's own
# runtime, installed as multiarch packages (libc6:arm64, libstdc++6:arm64,
# or the armhf ones): the libraries of a Debian machine of that
# architecture, which dpkg-shlibdeps also reads. The cross-compiler's copies
# in /usr/TCPSINK_CROSS_PREFIX are for linking only: their loader would pick
# the multiarch libc through the host's /etc/ld.so.cache, and the two do not
# match.
find_program(TCPSINK_QEMU NAMES ${TCPSINK_QEMU_NAME} NO_CMAKE_FIND_ROOT_PATH)
if(TCPSINK_QEMU AND EXISTS ${TCPSINK_TARGET_LOADER})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TCPSINK_QEMU} -L /)
endif()
