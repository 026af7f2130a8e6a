# Warnings are errors for the project's own targets.
add_library(tcpsink_warnings INTERFACE)
target_compile_options(tcpsink_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
