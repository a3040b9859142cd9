# Compile flags of the project: the ordering flags that fix every result bit, and the warning sets.
#   -march=x86-64        baseline floor; wider ISAs come only from per-function target attributes
#   -ffp-contract=off    a * b + c stays a rounded multiply and a rounded add unless an FMA is spelled out
#   -fno-tree-*vectorize the compiler never turns scalar order-sensitive loops into vector ones
#   -march=armv8-a       the same floor on aarch64 (Advanced SIMD is part of it)
# Never -ffast-math (it links crtfastmath.o and sets FTZ/DAZ in the host), -Bsymbolic or
# -fno-semantic-interposition (both bind exported-to-exported references locally).
if(OSTREL_SIMD_ARCH STREQUAL "aarch64")
  set(OSTREL_SIMD_BASELINE_ISA -march=armv8-a)
else()
  set(OSTREL_SIMD_BASELINE_ISA -march=x86-64)
endif()
file(READ ${PROJECT_SOURCE_DIR}/cmake/order_flags.txt order_flags)
string(STRIP "${order_flags}" order_flags)
separate_arguments(order_flags UNIX_COMMAND "${order_flags}")
set(OSTREL_SIMD_ORDER_FLAGS ${OSTREL_SIMD_BASELINE_ISA} ${order_flags})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND OSTREL_SIMD_ORDER_FLAGS -fsemantic-interposition)
endif()

set(OSTREL_SIMD_WARNINGS -Wall -Wextra -Wconversion -Wsign-conversion -Wvla -Wcast-align)
if(OSTREL_SIMD_WERROR)
  list(APPEND OSTREL_SIMD_WARNINGS -Werror)
endif()

# The library and the search program: ordering flags and the full warning set.
function(ostrel_simd_project_flags target)
  target_compile_options(${target} PRIVATE ${OSTREL_SIMD_ORDER_FLAGS} ${OSTREL_SIMD_WARNINGS})
endfunction()

# Tests, reference models, fuzz targets and benchmarks: baseline ISA, no contraction, no
# auto-vectorization, the library's headers, src/ (internal helpers), the generated files and the test suite's shared
# headers (tests/reference, tests/support).
function(ostrel_simd_harness_flags target)
  target_compile_options(${target} PRIVATE ${OSTREL_SIMD_ORDER_FLAGS} -Wall -Wextra)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${OSTREL_SIMD_GENERATED_DIR}
                             ${PROJECT_SOURCE_DIR}/tests)
endfunction()
