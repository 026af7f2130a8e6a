# TCPSINK_SANITIZE: empty, "address" (AddressSanitizer + UndefinedBehaviorSanitizer),
# "thread", or "fuzzer" (clang only: libFuzzer's coverage with AddressSanitizer and
# UndefinedBehaviorSanitizer; the fuzz targets add libFuzzer itself).
set(TCPSINK_SANITIZE "" CACHE STRING "Sanitizers to build with: address, thread or fuzzer")
if(TCPSINK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TCPSINK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(TCPSINK_SANITIZE STREQUAL "fuzzer")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT TCPSINK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TCPSINK_SANITIZE must be empty, address, thread or fuzzer")
endif()
