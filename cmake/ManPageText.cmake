# Renders the manual page as plain text for the Windows archive: what
# `man tcpsink` shows on Linux, without its bold and underlining, in ASCII
# with CR LF line ends, so that any Windows editor shows it as it is.
# A warning fails the build, as it fails the installed page's checks.
#
# cmake -DGROFF=... -DPAGE=tcpsink.1 -DOUTPUT=tcpsink.txt -P ManPageText.cmake
foreach(_variable IN ITEMS GROFF PAGE OUTPUT)
  if(NOT DEFINED ${_variable})
    message(FATAL_ERROR "ManPageText.cmake needs -D${_variable}=")
  endif()
endforeach()

# -rcR=1: one continuous page, as man shows it; grotty -c -b -o -u: no
# escape sequences and no overstriking. A builder's own macro or font
# folders would change the text, so theirs are left out.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env --unset=GROFF_TMAC_PATH --unset=GROFF_FONT_PATH --unset=GROFF_TYPESETTER
          "${GROFF}" -man -ww -rcR=1 -Tascii -P-cbou "${PAGE}"
  OUTPUT_VARIABLE _text
  ERROR_VARIABLE _warnings
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0 OR NOT _warnings STREQUAL "")
  message(FATAL_ERROR "groff -man -ww ${PAGE}: ${_result}\n${_warnings}")
endif()

# The blank lines the page's header leaves under itself, as one.
string(REGEX REPLACE "\n\n\n+" "\n\n" _text "${_text}")
string(REPLACE "\n" "\r\n" _text "${_text}")
file(WRITE "${OUTPUT}" "${_text}")
