# Cross-build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu,
# against the target's C and C++ libraries in /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TCPSINK_CROSS_PREFIX aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TCPSINK_CROSS_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${TCPSINK_CROSS_PREFIX}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${TCPSINK_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under qemu-user (Debian's qemu-user), called by
# name: no binfmt registration is needed. They run against the target's own
# runtime, installed as multiarch packages (libc6:arm64, libstdc++6:arm64):
# the libraries of a Debian arm64 machine, which dpkg-shlibdeps also reads.
# The cross-compiler's copies in /usr/aarch64-linux-gnu are for linking
# only: their loader would pick the multiarch libc through the host's
# /etc/ld.so.cache, and the two do not match.
set(TCPSINK_TARGET_LOADER /lib/ld-linux-aarch64.so.1)
find_program(TCPSINK_QEMU NAMES qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(TCPSINK_QEMU AND EXISTS ${TCPSINK_TARGET_LOADER})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TCPSINK_QEMU} -L /)
endif()
