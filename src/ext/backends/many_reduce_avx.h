// The 8-lane tile reduction of the avx2 path: up to 8 sequential lane sums at once.
// Each score's sum stays 0 + acc_0 + acc_1 + ... + acc_7 in lane order; after an 8 x 8 transpose
// (row l = lane l of every accumulator) the eight steps are eight vaddps, one per lane position, with
// the running sum as the first operand: 8 adds and 24 shuffles for 8 scores instead of ~15 scalar steps
// each. Fewer than 4 accumulators keep the per-accumulator sum; 4 to 7 are padded with zeros (dropped).
// Included only by the avx2 path's translation unit, before the path table is built (on the avx512
// path Clang turns its shuffles into AVX2 permutes, which that path must not execute).
#pragma once

#include <cstddef>

#include "internal/intrinsics.h"

#include "ext/backends/lanes_avx.h"
#include "ext/orders/order_many_dense.h"

namespace ostrel_simd::ext {

template <>
struct TileReduce<avx::F32x8> {
    template <size_t N>
    static OSTREL_INLINE void reduce(const __m256* acc, float* sums) {
        if constexpr (N < 4 || N > 8) {
            for (size_t k = 0; k < N; ++k) sums[k] = avx::F32x8::reduce(acc[k]);
        } else {
            __m256 a[8];
            for (size_t k = 0; k < 8; ++k) a[k] = k < N ? acc[k] : _mm256_setzero_ps();
            // Transpose: x[l] lane r = a[r] lane l.
            const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]), t1 = _mm256_unpackhi_ps(a[0], a[1]);
            const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]), t3 = _mm256_unpackhi_ps(a[2], a[3]);
            const __m256 t4 = _mm256_unpacklo_ps(a[4], a[5]), t5 = _mm256_unpackhi_ps(a[4], a[5]);
            const __m256 t6 = _mm256_unpacklo_ps(a[6], a[7]), t7 = _mm256_unpackhi_ps(a[6], a[7]);
            const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 x[8] = {
                _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31),
            };
            __m256 sum = _mm256_setzero_ps();
            for (size_t l = 0; l < 8; ++l) sum = _mm256_add_ps(sum, x[l]);
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, sum);
            for (size_t k = 0; k < N; ++k) sums[k] = lanes[k];
        }
    }
};

}  // namespace ostrel_simd::ext
