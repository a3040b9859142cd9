# AddressSanitizer + UndefinedBehaviorSanitizer for every target, failing on the first report.
if(OSTREL_SIMD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer for every target (the concurrency test's build); exclusive with the one above.
if(OSTREL_SIMD_TSAN)
  if(OSTREL_SIMD_SANITIZE)
    message(FATAL_ERROR "OSTREL_SIMD_TSAN and OSTREL_SIMD_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# libFuzzer targets: every target, the library included, gets the fuzzer's coverage instrumentation,
# and only the fuzz executables link the fuzzer's main. Needs Clang.
if(OSTREL_SIMD_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OSTREL_SIMD_BUILD_FUZZ needs Clang (libFuzzer): configure with the fuzz preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Instrumented builds add runtime symbols, imports and code of their own: the binary audits and the
# qemu runs only apply to the plain build.
if(OSTREL_SIMD_SANITIZE OR OSTREL_SIMD_TSAN OR OSTREL_SIMD_BUILD_FUZZ)
  set(OSTREL_SIMD_INSTRUMENTED ON)
else()
  set(OSTREL_SIMD_INSTRUMENTED OFF)
endif()
