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
// one vpermps puts score j in lane j. Fewer than 16 accumulators are padded with zeros (dropped);
// more than 16 reduce 16 at a time.
// Included only by the avx512 path's translation unit, before the path table is built.
#pragma once

#include <cstddef>

#include "internal/intrinsics.h"

#include "ext/backends/lanes16_avx512.h"
#include "ext/orders/order_many_dense.h"

namespace ostrel_simd::ext {

template <>
struct TileReduce<avx512::F32x16> {
    // Scores s < min(N, 16) of acc in lanes s (the rest zero). 8 or more trees share each level's adds.
    template <size_t N>
    static OSTREL_INLINE __m512 reduce_f32x16(const __m512* acc) {
        static_assert(N >= 8 && N <= 16);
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
        return _mm512_permutexvar_ps(order, r);
    }

    template <size_t N>
    static OSTREL_INLINE void reduce(const __m512* acc, float* sums) {
        if constexpr (N < 8) {
            for (size_t k = 0; k < N; ++k) sums[k] = avx512::F32x16::reduce(acc[k]);
        } else if constexpr (N >= 16) {
            _mm512_storeu_ps(sums, reduce_f32x16<16>(acc));  // one store, not 16 lane extracts
            if constexpr (N > 16) reduce<N - 16>(acc + 16, sums + 16);
        } else {
            alignas(64) float lanes[16];
            _mm512_store_ps(lanes, reduce_f32x16<N>(acc));
            for (size_t k = 0; k < N; ++k) sums[k] = lanes[k];
        }
    }
};

// Tiles of 4-score rows (R = 4) in groups of four rows: one 16-score reduction, then each row of four
// scores stored from its 128-bit block (vextractf32x4 to memory); a last group of two rows reduces 8.
template <>
struct TileStore<avx512::F32x16> {
    template <size_t Q, size_t R>
    static OSTREL_INLINE void rows(const __m512* acc, float* out, int64_t stride) {
        if constexpr (R == 4 && Q % 2 == 0) {
            group<Q>(acc, out, stride);
        } else {
            float sums[Q * R];
            TileReduce<avx512::F32x16>::reduce<Q * R>(acc, sums);
            for (size_t q = 0; q < Q; ++q)
                for (size_t r = 0; r < R; ++r)
                    store_score(out + static_cast<int64_t>(q) * stride + static_cast<int64_t>(r), sums[q * R + r]);
        }
    }
    template <size_t Q>
    static OSTREL_INLINE void group(const __m512* acc, float* out, int64_t stride) {
        constexpr size_t kRows = Q < 4 ? Q : 4;
        const __m512 sums = TileReduce<avx512::F32x16>::reduce_f32x16<4 * kRows>(acc);
        _mm_storeu_ps(out, _mm512_castps512_ps128(sums));
        _mm_storeu_ps(out + stride, _mm512_extractf32x4_ps(sums, 1));
        if constexpr (kRows == 4) {
            _mm_storeu_ps(out + 2 * stride, _mm512_extractf32x4_ps(sums, 2));
            _mm_storeu_ps(out + 3 * stride, _mm512_extractf32x4_ps(sums, 3));
        }
        if constexpr (Q > 4) group<Q - 4>(acc + 16, out + 4 * stride, stride);
    }
};

}  // namespace ostrel_simd::ext
