# Windows programs built here run under Wine (Debian's wine64) in a prefix
# of the Windows build's own, which a Linux build that runs the same
# programs shares (TCPSINK_WINE_PREFIX set before this is included). The
# "wine" fixture makes the prefix once, when it is not ready yet, and its
# cleanup ends the wineservers of the run; the prefix goes with its build tree.
find_program(TCPSINK_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
# Debian 12 and 13 put the wineserver on PATH and in /usr/lib/wine;
# unstable's wine 10 only in its multiarch folder.
find_program(TCPSINK_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine
             NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(NOT TCPSINK_WINE_PREFIX)
  set(TCPSINK_WINE_PREFIX "${PROJECT_BINARY_DIR}/wine/prefix")
endif()
set(TCPSINK_WINE_RUNS "${PROJECT_BINARY_DIR}/wine/runs")
set(TCPSINK_WINE_TOOLS "${PROJECT_SOURCE_DIR}/tests/windows")

# Every Windows program starts through tests/windows/wine-prefix, which
# holds Wine's settings (its chatter off, DLLs the tests need not).
set(TCPSINK_WINE_ENVIRONMENT
    "TCPSINK_WINE=${TCPSINK_WINE}" "TCPSINK_WINESERVER=${TCPSINK_WINESERVER}"
    "TCPSINK_WINE_TEMPLATE=${TCPSINK_WINE_PREFIX}" "TCPSINK_WINE_RUNS=${TCPSINK_WINE_RUNS}")

add_test(NAME wine.prefix.create COMMAND "${TCPSINK_WINE_TOOLS}/wine-prefix" create "${TCPSINK_WINE_PREFIX}")
add_test(NAME wine.prefix.stop
         COMMAND "${TCPSINK_WINE_TOOLS}/wine-prefix" stop "${TCPSINK_WINE_PREFIX}" "${TCPSINK_WINE_RUNS}")
set_tests_properties(wine.prefix.create PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${TCPSINK_WINE_ENVIRONMENT}"
                                                   TIMEOUT 400 LABELS wine)
set_tests_properties(wine.prefix.stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${TCPSINK_WINE_ENVIRONMENT}"
                                                 LABELS wine)

# Tests that run Windows programs: they need the prefix and Wine's settings.
function(tcpsink_wine_tests)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${TCPSINK_WINE_ENVIRONMENT}")
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS wine)
endfunction()

# Test programs built for Windows run in the prefix itself, its wineserver
# started before them (wine-prefix run).
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;TCPSINK_WINE=${TCPSINK_WINE};TCPSINK_WINESERVER=${TCPSINK_WINESERVER}"
    "${TCPSINK_WINE_TOOLS}/wine-prefix;run;${TCPSINK_WINE_PREFIX}")
