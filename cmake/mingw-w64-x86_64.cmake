# Cross-build for 64-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64-posix). The posix thread model is the one whose
# libstdc++ has std::mutex and std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TCPSINK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TCPSINK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TCPSINK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TCPSINK_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${TCPSINK_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${TCPSINK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine on this machine (unit tests, probes).
find_program(TCPSINK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TCPSINK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TCPSINK_WINE})
endif()
