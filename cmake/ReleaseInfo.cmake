# What a release says of itself, read once from the files that own it, for
# the packages and the Windows program's version resource:
#   TCPSINK_COPYRIGHT_HOLDER  "2026 tcpsink developers", from LICENSE
#   TCPSINK_LICENSE_TEXT      the licence's text after the copyright line
#   TCPSINK_CHANGELOG         debian/changelog, whose first entry must
#                             be this version
#   TCPSINK_RELEASE_DATE      that entry's date, 2026-12-16 (the manual page's)
#   TCPSINK_RELEASE_TIME      that entry's full date as the changelog writes
#                             it, "Wed, 16 Dec 2026 12:00:00 +0000": the time
#                             every file in the Windows archive carries

set(_tcpsink_license_file "${PROJECT_SOURCE_DIR}/LICENSE")
file(READ "${_tcpsink_license_file}" _tcpsink_license)
if(NOT _tcpsink_license MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "${_tcpsink_license_file} is not the MIT licence with one copyright line")
endif()
set(TCPSINK_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
set(TCPSINK_LICENSE_TEXT "${CMAKE_MATCH_2}")

set(TCPSINK_CHANGELOG "${PROJECT_SOURCE_DIR}/debian/changelog")
file(STRINGS "${TCPSINK_CHANGELOG}" _tcpsink_changelog_lines)
list(GET _tcpsink_changelog_lines 0 _tcpsink_changelog_head)
if(NOT _tcpsink_changelog_head MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "${TCPSINK_CHANGELOG} does not begin with version ${PROJECT_VERSION}: ${_tcpsink_changelog_head}")
endif()
file(STRINGS "${TCPSINK_CHANGELOG}" _tcpsink_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT _tcpsink_changelog_trailer MATCHES
   ">  ([A-Z][a-z][a-z], ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [-+][0-9][0-9][0-9][0-9])$")
  message(FATAL_ERROR "no date in the first entry of ${TCPSINK_CHANGELOG}: ${_tcpsink_changelog_trailer}")
endif()
set(TCPSINK_RELEASE_TIME "${CMAKE_MATCH_1}")
set(_tcpsink_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND _tcpsink_months "${CMAKE_MATCH_3}" _tcpsink_month)
math(EXPR _tcpsink_month "${_tcpsink_month} + 1" OUTPUT_FORMAT DECIMAL)
if(_tcpsink_month LESS 10)
  set(_tcpsink_month "0${_tcpsink_month}")
endif()
set(TCPSINK_RELEASE_DATE "${CMAKE_MATCH_4}-${_tcpsink_month}-${CMAKE_MATCH_2}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tcpsink_license_file}" "${TCPSINK_CHANGELOG}")
