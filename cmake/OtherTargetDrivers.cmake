# The probe and end-to-end drivers, native programs, run a second time
# against the programs of another target's build: tests <prefix>.<name>,
# label <prefix>. `environment` points the drivers at those programs (see
# tests/support/harness.h); further arguments are test properties to add,
# such as a fixture.
function(tcpsink_drivers_against prefix environment)
  list(JOIN ARGN " " properties_to_add)
  foreach(driver probe_tests e2e_tests)
    gtest_discover_tests(${driver} TEST_PREFIX ${prefix}. TEST_LIST ${prefix}_${driver} DISCOVERY_TIMEOUT 30
                         NO_PRETTY_VALUES PROPERTIES LABELS ${prefix} TIMEOUT 300)
    # Read by ctest after the discovered tests: gtest_discover_tests cannot
    # pass a list such as ENVIRONMENT through its PROPERTIES.
    set(properties "${CMAKE_CURRENT_BINARY_DIR}/${prefix}_${driver}_properties.cmake")
    file(WRITE "${properties}"
         "if(DEFINED ${prefix}_${driver})\n"
         "  set_tests_properties(\${${prefix}_${driver}} PROPERTIES ${properties_to_add}\n"
         "                      ENVIRONMENT [==[${environment}]==])\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties}")
  endforeach()
endfunction()
