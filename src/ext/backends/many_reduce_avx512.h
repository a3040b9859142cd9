// The avx512 path's tile reduction: up to 16 halving trees at once, the same additions per score.
// Instead of 8 extract/add steps per accumulator (~64 for 8 scores, 128 for 16), pairs of accumulators
// share each level's add: 15 vaddps and 30 shuffles for 16 scores.
//   level 1: T_p = [lo8(A) | lo8(B)] + [hi8(A) | hi8(B)]                t_k = acc_k + acc_(k+8)
//   level 2: U_p = [t0-3 of A, B, C, D] + [t4-7 of A, B, C, D]           u_k = t_k + t_(k+4)
//   level 3: W_p = per 128-bit block [u0, u1 | u0, u1 of the next score] + [u2, u3 | ...]
//            w0 = u0 + u2, w1 = u1 + u3
//   level 4: R   = per block the four scores' w0 + their w1
// The lower half is the first operand at every level, as in the core's compiled tree (which operand
// comes first decides which NaN payload survives when two meet). R's lane 4s + k holds score 4k + s;
// one vpermps puts score j in lane j. Fewer than 16 accumulators are padded with zeros (dropped).
// Included only by the avx512 path's translation unit, before the path table is built.
#pragma once

#include <cstddef>

#include "internal/intrinsics.h"

#include "ext/backends/lanes16_avx512.h"
#include "ext/orders/order_many_dense.h"

namespace ostrel_simd::ext {

template <>
struct TileReduce<avx512::F32x16> {
    template <size_t N>
    static OSTREL_INLINE void reduce(const __m512* acc, float* sums) {
        static_assert(N >= 1 && N <= 16);
        if constexpr (N < 8) {
            for (size_t k = 0; k < N; ++k) sums[k] = avx512::F32x16::reduce(acc[k]);
        } else {
            __m512 a[16];
            for (size_t k = 0; k < 16; ++k) a[k] = k < N ? acc[k] : _mm512_setzero_ps();
            __m512 t[8], u[4], w[2];
            for (size_t p = 0; p < 8; ++p)
                t[p] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * p], a[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_f32x4(a[2 * p], a[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
            for (size_t p = 0; p < 4; ++p)
                u[p] = _mm512_add_ps(_mm512_shuffle_f32x4(t[2 * p], t[2 * p + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm512_shuffle_f32x4(t[2 * p], t[2 * p + 1], _MM_SHUFFLE(3, 1, 3, 1)));
            for (size_t p = 0; p < 2; ++p)
                w[p] = _mm512_add_ps(_mm512_shuffle_ps(u[2 * p], u[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_ps(u[2 * p], u[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
            const __m512 r = _mm512_add_ps(_mm512_shuffle_ps(w[0], w[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                           _mm512_shuffle_ps(w[0], w[1], _MM_SHUFFLE(3, 1, 3, 1)));
            // Lane j <- lane 4 (j % 4) + j / 4.
            const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
            const __m512 ordered = _mm512_permutexvar_ps(order, r);
            if constexpr (N == 16) {
                _mm512_storeu_ps(sums, ordered);  // one store, not 16 lane extracts
            } else {
                alignas(64) float lanes[16];
                _mm512_store_ps(lanes, ordered);
                for (size_t k = 0; k < N; ++k) sums[k] = lanes[k];
            }
        }
    }
};

}  // namespace ostrel_simd::ext
