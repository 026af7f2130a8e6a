# The same tcpsink.exe from every build of one commit, wherever and whenever
# it is built: the linker leaves the PE header's link time at zero, and the
# debug info and any __FILE__ name the sources as "." and the build folder
# as "build" (GCC takes the last map that matches, so a build folder inside
# the sources is "build" too). Linux builds keep full paths, by which their
# debuggers find the sources.
if(MINGW)
  add_link_options(-Wl,--no-insert-timestamp)
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
endif()
