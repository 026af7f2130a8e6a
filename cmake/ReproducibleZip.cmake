# Run by cpack after it has packed (CPACK_POST_BUILD_SCRIPTS): strips the
# staged programs and writes each .zip in CPACK_PACKAGE_FILES again from the
# staged files, so that two builds of one commit give the same bytes
# whoever builds them, where and when. CPack's own archive records the
# builder's uid and gid, the entry times in the builder's time zone and the
# entries in the order the folder lists them; Info-ZIP's zip with -X records
# no owner and no extra times, takes the entries in the order given, and
# writes the DOS times in the time zone it is told. strip (CPACK_TCPSINK_STRIP)
# stamps a PE header with the time unless SOURCE_DATE_EPOCH says otherwise:
# 0 keeps the linker's zero.
#
# Every entry carries the time of the changelog's first entry
# (CPACK_TCPSINK_RELEASE_TIME), or SOURCE_DATE_EPOCH where the environment
# sets it. The modes are those the install rules gave the staged files,
# which do not depend on the umask.
find_program(TCPSINK_ZIP zip)
find_program(TCPSINK_TOUCH touch)
if(NOT TCPSINK_ZIP OR NOT TCPSINK_TOUCH)
  message(FATAL_ERROR "writing the archive needs zip and touch (packages zip and coreutils)")
endif()
if(NOT CPACK_TCPSINK_STRIP)
  message(FATAL_ERROR "no strip for the staged programs (CMAKE_STRIP)")
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(_time "@$ENV{SOURCE_DATE_EPOCH}")
else()
  set(_time "${CPACK_TCPSINK_RELEASE_TIME}")
endif()

# The staged files, sorted by name (file(GLOB) sorts), without folder entries.
file(GLOB_RECURSE _entries LIST_DIRECTORIES false RELATIVE "${CPACK_TEMPORARY_DIRECTORY}"
     "${CPACK_TEMPORARY_DIRECTORY}/*")
if(NOT _entries)
  message(FATAL_ERROR "nothing staged in ${CPACK_TEMPORARY_DIRECTORY}")
endif()

function(run_checked)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}" RESULT_VARIABLE _result
                  OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
  if(NOT _result EQUAL 0)
    list(JOIN ARGN " " _command)
    message(FATAL_ERROR "${_command}: ${_result}\n${_output}")
  endif()
endfunction()

foreach(_entry IN LISTS _entries)
  if(_entry MATCHES "\\.(exe|dll)$")
    run_checked("${CMAKE_COMMAND}" -E env SOURCE_DATE_EPOCH=0 "${CPACK_TCPSINK_STRIP}" "${_entry}")
  endif()
endforeach()
run_checked("${TCPSINK_TOUCH}" -h -d "${_time}" -- ${_entries})
foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  if(_package MATCHES "\\.zip$")
    file(REMOVE "${_package}")
    # zip reads options from ZIP and ZIPOPT too: a builder's would change the bytes.
    run_checked("${CMAKE_COMMAND}" -E env --unset=ZIP --unset=ZIPOPT TZ=UTC "${TCPSINK_ZIP}" -X -D -q "${_package}"
                ${_entries})
  endif()
endforeach()
