# Install rules, the Windows .zip (cpack) and what the Debian package
# (debian/, dpkg-buildpackage) takes from the build: the manual page and the
# unit. The licence and the changelog it checks against the project.
include(GNUInstallDirs)

# The manual page, remade when the texts it quotes change.
set(_tcpsink_man_page "${PROJECT_BINARY_DIR}/packaging/tcpsink.1")
add_custom_command(
  OUTPUT "${_tcpsink_man_page}" "${_tcpsink_man_page}.gz"
  COMMAND "${CMAKE_COMMAND}" "-DTEMPLATE=${PROJECT_SOURCE_DIR}/packaging/tcpsink.1.in"
          "-DHANDLER_SOURCE=${PROJECT_SOURCE_DIR}/client/client_handler.cpp"
          "-DREADME=${PROJECT_SOURCE_DIR}/README.md" "-DVERSION=${PROJECT_VERSION}"
          "-DDATE=${TCPSINK_RELEASE_DATE}" "-DOUTPUT=${_tcpsink_man_page}"
          -P "${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake"
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/tcpsink.1.in" "${PROJECT_SOURCE_DIR}/client/client_handler.cpp"
          "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake"
  COMMENT "Writing the manual page tcpsink.1"
  VERBATIM)

# On Windows the archive is what a user unpacks and runs: tcpsink.exe with
# its README, its licence and the manual page beside it, the page rendered
# as plain text, since Windows has no man.
if(WIN32)
  find_program(TCPSINK_GROFF groff)
  if(NOT TCPSINK_GROFF)
    message(FATAL_ERROR "the archive's manual page is rendered by groff (package groff-base)")
  endif()
  set(_tcpsink_man_text "${PROJECT_BINARY_DIR}/packaging/tcpsink.txt")
  add_custom_command(
    OUTPUT "${_tcpsink_man_text}"
    COMMAND "${CMAKE_COMMAND}" "-DGROFF=${TCPSINK_GROFF}" "-DPAGE=${_tcpsink_man_page}"
            "-DOUTPUT=${_tcpsink_man_text}" -P "${PROJECT_SOURCE_DIR}/cmake/ManPageText.cmake"
    DEPENDS "${_tcpsink_man_page}" "${PROJECT_SOURCE_DIR}/cmake/ManPageText.cmake"
    COMMENT "Rendering the manual page as tcpsink.txt"
    VERBATIM)
  add_custom_target(tcpsink_man_page ALL DEPENDS "${_tcpsink_man_text}")
  install(TARGETS tcpsink RUNTIME DESTINATION .)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" "${_tcpsink_man_text}"
          DESTINATION .)
else()
  add_custom_target(tcpsink_man_page ALL DEPENDS "${_tcpsink_man_page}.gz")
  install(TARGETS tcpsink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES "${_tcpsink_man_page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tcpsink developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/Testing/")

# The service and the Debian package exist only for Linux; elsewhere a
# plain archive of the same files.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  if(WIN32)
    set(CPACK_SYSTEM_NAME win64)
  endif()
  # CPack's own archive depends on who builds it and where (the builder's
  # uid, time zone and folder listing order), and its strip stamps the
  # program with the time, so the archive is written again from what CPack
  # staged, the programs stripped there: the same bytes from every build.
  # The debug info stays in the build tree.
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/ReproducibleZip.cmake")
  set(CPACK_TCPSINK_RELEASE_TIME "${TCPSINK_RELEASE_TIME}")
  set(CPACK_TCPSINK_STRIP "${CMAKE_STRIP}")
  include(CPack)
  return()
endif()

# --- documents Debian expects ---------------------------------------------

# debian/copyright is LICENSE in Debian's machine-readable format: the same
# holder and the same text, or the configure step says how they differ.
set(_tcpsink_copyright_file "${PROJECT_SOURCE_DIR}/debian/copyright")
string(REGEX REPLACE "\n\n" "\n.\n" _tcpsink_license_body "${TCPSINK_LICENSE_TEXT}")
string(REGEX REPLACE "\n" "\n " _tcpsink_license_body " ${_tcpsink_license_body}")
string(CONCAT _tcpsink_copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: ${PROJECT_NAME}\n"
       "\n"
       "Files: *\n"
       "Copyright: ${TCPSINK_COPYRIGHT_HOLDER}\n"
       "License: Expat\n"
       "${_tcpsink_license_body}\n")
file(READ "${_tcpsink_copyright_file}" _tcpsink_copyright_now)
if(NOT _tcpsink_copyright_now STREQUAL _tcpsink_copyright)
  file(WRITE "${PROJECT_BINARY_DIR}/packaging/copyright" "${_tcpsink_copyright}")
  message(FATAL_ERROR "${_tcpsink_copyright_file} does not carry ${PROJECT_SOURCE_DIR}/LICENSE: "
                      "${PROJECT_BINARY_DIR}/packaging/copyright is what it should say")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tcpsink_copyright_file}")

# --- systemd unit ---------------------------------------------------------

# Where this system's systemd looks for packaged units; a relative default
# (under the prefix) where systemd's pkg-config file is missing.
if(NOT DEFINED CACHE{TCPSINK_SYSTEMD_UNIT_DIR})
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(_tcpsink_unit_dir systemd systemdsystemunitdir)
  endif()
  if(NOT _tcpsink_unit_dir)
    set(_tcpsink_unit_dir "lib/systemd/system")
  endif()
  set(TCPSINK_SYSTEMD_UNIT_DIR "${_tcpsink_unit_dir}"
      CACHE STRING "Folder for tcpsink.service; a relative one is under the install prefix")
endif()

# The unit names the binary by its full path, which is known only when the
# install runs (the Debian package installs under /usr, a plain install under
# CMAKE_INSTALL_PREFIX), so it is written then.
set(_tcpsink_unit "${PROJECT_BINARY_DIR}/packaging/tcpsink.service")
install(CODE "
  set(_tcpsink_unit_template [[${PROJECT_SOURCE_DIR}/packaging/tcpsink.service.in]])
  set(_tcpsink_unit [[${_tcpsink_unit}]])
  set(_tcpsink_bindir [[${CMAKE_INSTALL_BINDIR}]])
  set(_tcpsink_docdir [[${CMAKE_INSTALL_DOCDIR}]])
")
install(CODE [[
  foreach(_tcpsink_dir IN ITEMS _tcpsink_bindir _tcpsink_docdir)
    if(NOT IS_ABSOLUTE "${${_tcpsink_dir}}")
      set(${_tcpsink_dir} "${CMAKE_INSTALL_PREFIX}/${${_tcpsink_dir}}")
    endif()
  endforeach()
  set(TCPSINK_BINARY "${_tcpsink_bindir}/tcpsink")
  set(TCPSINK_DOC_DIR "${_tcpsink_docdir}")
  configure_file("${_tcpsink_unit_template}" "${_tcpsink_unit}" @ONLY)
]])
install(FILES "${_tcpsink_unit}" DESTINATION "${TCPSINK_SYSTEMD_UNIT_DIR}")
