# The project's own targets build with every common warning. In the
# project's presets and CI a warning is an error, so that it is mended
# before it lands. A distribution builds with whatever compiler its release
# has: debian/rules turns the errors off, so that a warning a newer compiler
# invents shows in the build log instead of failing the build.
option(TCPSINK_WARNINGS_AS_ERRORS "Make compiler warnings errors (-Werror)" ON)
add_library(tcpsink_warnings INTERFACE)
target_compile_options(tcpsink_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(TCPSINK_WARNINGS_AS_ERRORS)
  target_compile_options(tcpsink_warnings INTERFACE -Werror)
endif()
