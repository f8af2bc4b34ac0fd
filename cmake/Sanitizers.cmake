# ASan + UBSan for our own targets when BF_SANITIZE is on; ThreadSanitizer when
# BF_TSAN is on (not together with BF_SANITIZE); fuzz builds add libFuzzer.
option(BF_TSAN "Build with ThreadSanitizer" OFF)
if(BF_TSAN AND (BF_SANITIZE OR BF_FUZZ))
  message(FATAL_ERROR "BF_TSAN cannot be combined with BF_SANITIZE or BF_FUZZ")
endif()
add_library(bf_sanitizers INTERFACE)
if(BF_SANITIZE OR BF_FUZZ)
  target_compile_options(bf_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(bf_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
if(BF_TSAN)
  target_compile_options(bf_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(bf_sanitizers INTERFACE -fsanitize=thread)
endif()
if(BF_FUZZ)
  target_compile_options(bf_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()
