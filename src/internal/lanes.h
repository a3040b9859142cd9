// Lane reductions, named after their order. Every addition is a single-precision add with its own rounding.
#pragma once

#include "internal/intrinsics.h"
#include "internal/isa.h"

namespace ostrel_simd::detail {

// sum = (((start + v0) + v1) + v2) + v3. Shuffles feed the add chain; they are off its critical path.
OSTREL_ISA_AVX OSTREL_INLINE float sum_lanes_sequential_f32x4(float start, __m128 v_f32x4) {
    float sum = start + _mm_cvtss_f32(v_f32x4);
    sum = sum + _mm_cvtss_f32(_mm_movehdup_ps(v_f32x4));
    sum = sum + _mm_cvtss_f32(_mm_movehl_ps(v_f32x4, v_f32x4));
    sum = sum + _mm_cvtss_f32(_mm_shuffle_ps(v_f32x4, v_f32x4, 3));
    return sum;
}

// sum = (((0 + acc0) + acc1) + acc2) + acc3: the starting +0.0 turns an all -0.0 accumulator into +0.0.
OSTREL_ISA_AVX OSTREL_INLINE float sum_lanes_sequential_f32x4(__m128 acc_f32x4) {
    return sum_lanes_sequential_f32x4(0.0f, acc_f32x4);
}

// sum = 0 + acc0 + acc1 + ... + acc7, strictly in lane order: eight dependent adds, ~24 cycles of
// latency measured on Zen 4 (a chain of reductions at ~3 GHz).
OSTREL_ISA_AVX OSTREL_INLINE float sum_lanes_sequential_f32x8(__m256 acc_f32x8) {
    const float low = sum_lanes_sequential_f32x4(0.0f, _mm256_castps256_ps128(acc_f32x8));
    return sum_lanes_sequential_f32x4(low, _mm256_extractf128_ps(acc_f32x8, 1));
}

// Lanes 8..15 (vextractf64x4: AVX-512F; the f32x8 form would be DQ).
OSTREL_ISA_AVX512_F OSTREL_INLINE __m256 upper_half_f32x16(__m512 v_f32x16) {
    return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v_f32x16), 1));
}

// Halving tree, no starting zero (an all -0.0 accumulator stays -0.0):
//   t_k = acc_(k+8) + acc_k (k < 8); u_k = t_(k+4) + t_k (k < 4); w0 = u2 + u0, w1 = u3 + u1; w0 + w1.
// Only the upper-half extract is AVX-512F; the rest is AVX. Four dependent adds behind the extract and
// shuffles: ~22 cycles of latency measured on Zen 4 (a chain of reductions at ~3 GHz).
OSTREL_ISA_AVX512_F OSTREL_INLINE float sum_halving_f32x16(__m512 acc_f32x16) {
    const __m256 upper_f32x8 = upper_half_f32x16(acc_f32x16);
    const __m256 t_f32x8 = _mm256_add_ps(upper_f32x8, _mm512_castps512_ps256(acc_f32x16));
    const __m128 u_f32x4 = _mm_add_ps(_mm256_extractf128_ps(t_f32x8, 1), _mm256_castps256_ps128(t_f32x8));
    const __m128 w_f32x4 = _mm_add_ps(_mm_movehl_ps(u_f32x4, u_f32x4), u_f32x4);
    return _mm_cvtss_f32(_mm_add_ss(w_f32x4, _mm_movehdup_ps(w_f32x4)));
}

// The same halving tree over a 16-lane accumulator held as two 256-bit halves (lanes 0..7 in lower,
// 8..15 in upper), for the ext library's AVX2 path: t = upper + lower, then the steps above. AVX only.
// sum_halving_f32x16 keeps its own copy of these steps: routed through this function, GCC 12 compiles
// its first add with the operands the other way round (the same value, another surviving NaN payload).
OSTREL_ISA_AVX OSTREL_INLINE float sum_halving_f32x8x2(__m256 upper_f32x8, __m256 lower_f32x8) {
    const __m256 t_f32x8 = _mm256_add_ps(upper_f32x8, lower_f32x8);
    const __m128 u_f32x4 = _mm_add_ps(_mm256_extractf128_ps(t_f32x8, 1), _mm256_castps256_ps128(t_f32x8));
    const __m128 w_f32x4 = _mm_add_ps(_mm_movehl_ps(u_f32x4, u_f32x4), u_f32x4);
    return _mm_cvtss_f32(_mm_add_ss(w_f32x4, _mm_movehdup_ps(w_f32x4)));
}

}  // namespace ostrel_simd::detail
