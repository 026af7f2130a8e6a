# cmake -DOBJDUMP=<objdump> -DEXECUTABLE=<file.exe> -P CheckWindowsImports.cmake
#
# Fails unless every DLL in the executable's import table ships with
# Windows itself, so the program runs on a clean machine.
foreach(required OBJDUMP EXECUTABLE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" -p "${EXECUTABLE}"
                OUTPUT_VARIABLE headers RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXECUTABLE} failed: ${errors}")
endif()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${headers}")
if(NOT lines)
  message(FATAL_ERROR "${EXECUTABLE}: no import table found")
endif()

# Part of every Windows since XP (msvcrt) or Windows 10 (the UCRT and its
# api-ms-win-* forwarders).
set(system_dll "^(kernel32|kernelbase|ntdll|user32|advapi32|ws2_32|wsock32|mswsock|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\\.dll$")
set(foreign "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  message(STATUS "imports ${dll}")
  if(NOT lower MATCHES "${system_dll}")
    list(APPEND foreign "${dll}")
  endif()
endforeach()
if(foreign)
  # On one line of its own: an error message is wrapped to the terminal's width.
  message(STATUS "foreign DLLs: ${foreign}")
  message(FATAL_ERROR "${EXECUTABLE} needs DLLs that Windows does not ship: ${foreign}")
endif()
