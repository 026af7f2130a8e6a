# Writes the manual page tcpsink.1 and its gzip -9n form from
# packaging/tcpsink.1.in, with the log texts taken from the program itself
# rather than typed a second time:
#   @TCPSINK_CLIENT_LINES@  the client handler's line templates, from its
#                           source, each placeholder shown as an italic word
#   @TCPSINK_EXAMPLE_LOG@   the README's log example, which the docs test
#                           checks against what the server prints
#   @TCPSINK_STARTUP_LINES@ the lines of that example that are not a
#                           client's: the start-up lines, in order
#   @TCPSINK_VERSION@, @TCPSINK_DATE@
#
# cmake -DTEMPLATE=... -DHANDLER_SOURCE=... -DREADME=... -DVERSION=...
#       -DDATE=... -DOUTPUT=... -P ManPage.cmake
foreach(_variable IN ITEMS TEMPLATE HANDLER_SOURCE README VERSION DATE OUTPUT)
  if(NOT DEFINED ${_variable})
    message(FATAL_ERROR "ManPage.cmake needs -D${_variable}=")
  endif()
endforeach()

# Text set in roff: backslashes and minus signs kept as typed (a plain "-"
# may print as a hyphen), no line taken for a request.
function(roff_escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    string(PREPEND text "\\&")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The handler's templates in source order: constexpr ... NameTemplate = "...";
file(STRINGS "${HANDLER_SOURCE}" _declarations REGEX "Template = \"")
set(_templates "")
foreach(_declaration IN LISTS _declarations)
  if(_declaration MATCHES "([A-Za-z]+Template) = \"([^\"\\\\]*)\";")
    list(APPEND _templates "${CMAKE_MATCH_2}")
  endif()
endforeach()
list(LENGTH _templates _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "no line templates found in ${HANDLER_SOURCE}")
endif()

# A template's placeholder is named by the words before it: an address
# after "address [", a size after "size [", the bytes otherwise.
set(_client_lines "")
set(_template_patterns "")
foreach(_template IN LISTS _templates)
  if(_template MATCHES "address \\[%s\\]")
    set(_word address)
  elseif(_template MATCHES "%d")
    set(_word size)
  else()
    set(_word bytes)
  endif()
  string(REGEX MATCH "%[sd]" _placeholder "${_template}")
  string(FIND "${_template}" "${_placeholder}" _at)
  string(SUBSTRING "${_template}" 0 ${_at} _before)
  math(EXPR _after_at "${_at} + 2")
  string(SUBSTRING "${_template}" ${_after_at} -1 _after)
  roff_escape("${_before}" _before_roff)
  roff_escape("${_after}" _after_roff)
  string(APPEND _client_lines "${_before_roff}\\fI${_word}\\fP${_after_roff}\n")
  # Which example lines are a client's: the fixed text around the value.
  string(REGEX REPLACE "([][.*+?^$()|\\\\])" "\\\\\\1" _before_pattern "${_before}")
  string(REGEX REPLACE "([][.*+?^$()|\\\\])" "\\\\\\1" _after_pattern "${_after}")
  list(APPEND _template_patterns "^${_before_pattern}.*${_after_pattern}$")
endforeach()

# The README's log example: the fenced block after its "## The log" heading.
file(READ "${README}" _readme)
string(FIND "${_readme}" "\n## The log\n" _heading)
if(_heading EQUAL -1)
  message(FATAL_ERROR "no '## The log' section in ${README}")
endif()
string(SUBSTRING "${_readme}" ${_heading} -1 _section)
if(NOT _section MATCHES "\n```[a-z]*\n(([^`][^\n]*\n)*)```")
  message(FATAL_ERROR "no log example in the '## The log' section of ${README}")
endif()
set(_example "${CMAKE_MATCH_1}")

# Line by line without a CMake list, which would split at ";" and join
# across "[" and "]".
set(_example_log "")
set(_startup_lines "")
while(NOT _example STREQUAL "")
  string(FIND "${_example}" "\n" _end)
  string(SUBSTRING "${_example}" 0 ${_end} _line)
  math(EXPR _next "${_end} + 1")
  string(SUBSTRING "${_example}" ${_next} -1 _example)
  roff_escape("${_line}" _roff)
  string(APPEND _example_log "${_roff}\n")
  set(_is_client_line FALSE)
  foreach(_pattern IN LISTS _template_patterns)
    if(_line MATCHES "${_pattern}")
      set(_is_client_line TRUE)
    endif()
  endforeach()
  if(NOT _is_client_line)
    string(APPEND _startup_lines "${_roff}\n")
  endif()
endwhile()
if(_startup_lines STREQUAL "")
  message(FATAL_ERROR "the log example of ${README} has no start-up lines")
endif()

string(REGEX REPLACE "\n$" "" TCPSINK_CLIENT_LINES "${_client_lines}")
string(REGEX REPLACE "\n$" "" TCPSINK_EXAMPLE_LOG "${_example_log}")
string(REGEX REPLACE "\n$" "" TCPSINK_STARTUP_LINES "${_startup_lines}")
set(TCPSINK_VERSION "${VERSION}")
set(TCPSINK_DATE "${DATE}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
file(STRINGS "${OUTPUT}" _unfilled REGEX "@[A-Z_]+@")
if(_unfilled)
  message(FATAL_ERROR "${OUTPUT} still has placeholders: ${_unfilled}")
endif()

# Debian's form: the highest compression, no file name or time in the header.
execute_process(COMMAND gzip -9nc "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE _gzip)
if(NOT _gzip EQUAL 0)
  message(FATAL_ERROR "gzip -9n ${OUTPUT}: ${_gzip}")
endif()
