# GoogleTest as GTest::gtest_main. Natively it is Debian's libgtest-dev; a
# cross-build has no prebuilt one for its target, so it builds Debian's
# sources (package googletest) with the cross-compiler.
if(CMAKE_CROSSCOMPILING)
  set(TCPSINK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross-builds")
  if(NOT EXISTS "${TCPSINK_GOOGLETEST_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest sources in ${TCPSINK_GOOGLETEST_SOURCE} (Debian package googletest)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${TCPSINK_GOOGLETEST_SOURCE}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  # It names its targets GTest::gtest and GTest::gtest_main itself.
else()
  find_package(GTest REQUIRED)
endif()
