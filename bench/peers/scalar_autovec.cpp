// Peer: the same plain loop, left to the compiler's auto-vectorizer. Built with -O3 -ftree-vectorize
// -fopenmp-simd -ffp-contract=fast (see bench/CMakeLists.txt); the simd pragma licenses the reordered
// reduction that -ffast-math would otherwise be needed for. One copy per target width.
#include "harness.h"

namespace ostrel_bench {
namespace {

#define OSTREL_BENCH_AUTOVEC_DOT(name, isa)                                  \
    __attribute__((noinline, target(isa))) float name(const float* a, const float* b, int32_t n) { \
        float sum = 0.0f;                                                       \
        _Pragma("omp simd reduction(+ : sum)") for (int32_t i = 0; i < n; ++i) sum += a[i] * b[i]; \
        return sum;                                                             \
    }
#define OSTREL_BENCH_AUTOVEC_L2(name, isa)                                   \
    __attribute__((noinline, target(isa))) float name(const float* a, const float* b, int32_t n) { \
        float sum = 0.0f;                                                       \
        _Pragma("omp simd reduction(+ : sum)") for (int32_t i = 0; i < n; ++i) { \
            const float d = a[i] - b[i];                                        \
            sum += d * d;                                                       \
        }                                                                       \
        return sum;                                                             \
    }

OSTREL_BENCH_AUTOVEC_DOT(autovec_dot_256, "avx2,fma")
OSTREL_BENCH_AUTOVEC_DOT(autovec_dot_512, "avx512f,avx2,fma")
OSTREL_BENCH_AUTOVEC_L2(autovec_l2sq_256, "avx2,fma")
OSTREL_BENCH_AUTOVEC_L2(autovec_l2sq_512, "avx512f,avx2,fma")

bool register_all() {
    register_dense("dot", "scalar_autovec_256", offset_adapter(autovec_dot_256), false, true);
    register_dense("dot", "scalar_autovec_512", offset_adapter(autovec_dot_512), true, true);
    register_dense("l2", "scalar_autovec_256", offset_adapter(autovec_l2sq_256), false, true);
    register_dense("l2", "scalar_autovec_512", offset_adapter(autovec_l2sq_512), true, true);
    return true;
}

const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
