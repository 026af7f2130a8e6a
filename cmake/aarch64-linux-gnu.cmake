# Cross-build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TCPSINK_CROSS_PREFIX aarch64-linux-gnu)
set(TCPSINK_TARGET_LOADER /lib/ld-linux-aarch64.so.1)
set(TCPSINK_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
