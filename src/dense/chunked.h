// The loop shared by the chunked dense kernels (W = 4, 8, 16 floats per chunk):
//   - one accumulator of W lanes; lane l takes elements l, l + W, l + 2W, ... as fused steps, in order;
//   - the vector part runs only when n >= W, over n with its low bits cleared (full-width unaligned loads);
//   - the lanes are reduced (sequential sum for W = 4, 8; halving tree for W = 16) and the last n mod W
//     elements are added one at a time to the reduced sum, each as one fused step.
// With one accumulator the loop is one dependent FMA chain: ~4 cycles per chunk on cached data (Zen 4).
// Step supplies the per-chunk and per-element operation (dot: fma(a, b, acc); l2: d = a - b, fma(d, d, acc)).
#pragma once

#include <cstdint>

#include "internal/intrinsics.h"
#include "internal/isa.h"
#include "internal/lanes.h"

namespace ostrel_simd::detail {

struct F32x4 {
    using Vector = __m128;
    static constexpr int32_t kLanes = 4;
    OSTREL_ISA_AVX static OSTREL_INLINE Vector load(const float* p) { return _mm_loadu_ps(p); }
    OSTREL_ISA_AVX static OSTREL_INLINE Vector zero() { return _mm_setzero_ps(); }
    OSTREL_ISA_AVX static OSTREL_INLINE float reduce(Vector acc) { return sum_lanes_sequential_f32x4(acc); }
};

struct F32x8 {
    using Vector = __m256;
    static constexpr int32_t kLanes = 8;
    OSTREL_ISA_AVX static OSTREL_INLINE Vector load(const float* p) { return _mm256_loadu_ps(p); }
    OSTREL_ISA_AVX static OSTREL_INLINE Vector zero() { return _mm256_setzero_ps(); }
    OSTREL_ISA_AVX static OSTREL_INLINE float reduce(Vector acc) { return sum_lanes_sequential_f32x8(acc); }
};

// Two loop templates, one per target attribute: a loop carries the widest attribute its steps need, and
// a function with a wider attribute cannot be inlined into a narrower caller (one AVX-512F template
// would not inline into the AVX + FMA3 kernels).

// 128- and 256-bit kernels: AVX + FMA3 only.
template <class Lanes, class Step>
OSTREL_ISA_AVX_FMA OSTREL_INLINE float chunked_f32_avx_fma(const float* a, const float* b, int32_t n) {
    constexpr int32_t kLanes = Lanes::kLanes;
    float sum = 0.0f;
    int32_t i = 0;
    if (n >= kLanes) {
        const int32_t whole = n & ~(kLanes - 1);
        typename Lanes::Vector acc = Lanes::zero();
        for (; i < whole; i += kLanes) acc = Step::chunk(acc, Lanes::load(a + i), Lanes::load(b + i));
        sum = Lanes::reduce(acc);
    }
    for (; i < n; ++i) sum = Step::element(sum, a[i], b[i]);
    return sum;
}

// 512-bit kernels: AVX-512F for the loop and the first halving step, AVX + FMA3 for the rest.
template <class Step>
OSTREL_ISA_AVX512_F OSTREL_INLINE float chunked_f32_avx512_f(const float* a, const float* b, int32_t n) {
    float sum = 0.0f;
    int32_t i = 0;
    if (n >= 16) {
        const int32_t whole = n & ~15;
        __m512 acc_f32x16 = _mm512_setzero_ps();
        for (; i < whole; i += 16) acc_f32x16 = Step::chunk(acc_f32x16, _mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
        sum = sum_halving_f32x16(acc_f32x16);
    }
    for (; i < n; ++i) sum = Step::element(sum, a[i], b[i]);
    return sum;
}

}  // namespace ostrel_simd::detail
