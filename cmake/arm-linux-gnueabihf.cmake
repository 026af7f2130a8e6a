# Cross-build for 32-bit ARM Linux (Debian's armhf: ARMv7, hard float) with
# Debian's g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TCPSINK_CROSS_PREFIX arm-linux-gnueabihf)
set(TCPSINK_TARGET_LOADER /lib/ld-linux-armhf.so.3)
set(TCPSINK_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
