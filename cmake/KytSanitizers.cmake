# KYT_SANITIZE=address: AddressSanitizer and UndefinedBehaviorSanitizer; KYT_SANITIZE=thread:
# ThreadSanitizer; KYT_SANITIZE=fuzzer: the libFuzzer build of scripts/fuzz (clang). Every report
# aborts the process, so a test with a report fails.
if(KYT_SANITIZE STREQUAL "address")
  set(_kyt_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(KYT_SANITIZE STREQUAL "thread")
  set(_kyt_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(KYT_SANITIZE STREQUAL "fuzzer")
  # Every library is instrumented for coverage; only the fuzz programs link libFuzzer's main.
  set(_kyt_san -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
elseif(NOT KYT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KYT_SANITIZE must be empty, address, thread or fuzzer, not '${KYT_SANITIZE}'")
endif()
if(_kyt_san)
  # Line tables only (-g1, after the build type's -g): the sanitizers' reports and a debugger's
  # backtraces keep file and line, and the test build compiles about a quarter faster.
  add_compile_options(${_kyt_san} -O1 -g1)
  add_link_options(${_kyt_san})
endif()
