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

#include "ext/backends/lanes16_avx2.h"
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


// The avx2 path's 16-lane tile: 3 queries x 2 rows, each score's accumulator two ymm (lanes 0-7, 8-15),
// so 12 accumulators + 2 row halves + 1 query half = 15 of the 16 ymm. Each 16-lane chunk runs as its
// lower halves, then its upper halves: the two halves of a score are independent chains of the same
// steps, and one half at a time needs 2 row registers, not 4. Per half-chunk: 5 loads (2 rows, 3 queries)
// for 6 FMAs; 12 chains in flight cover 2 FMA pipes x 4-cycle latency (Zen 3 to Zen 5).
template <>
struct TileChunks<avx2::F32x16> {
    template <class Step, size_t Q, size_t R, class E>
    static OSTREL_INLINE void run(const float* const (&a)[Q], const E* const (&b)[R], int32_t whole,
                                  const NotDeduced<E>* const* next, avx2::F32x16::Vector (&acc)[Q][R]) {
        for (int32_t i = 0; i < whole; i += 16) {
            if (next != nullptr)
                for (size_t r = 0; r < R; ++r) __builtin_prefetch(next[r] + i);
            half<Step, Q, R, &avx2::F32x16::Vector::lower>(a, b, i, acc);
            half<Step, Q, R, &avx2::F32x16::Vector::upper>(a, b, i + 8, acc);
        }
    }
    template <class Step, size_t Q, size_t R, __m256 avx2::F32x16::Vector::*kHalf, class E>
    static OSTREL_INLINE void half(const float* const (&a)[Q], const E* const (&b)[R], int32_t i,
                                   avx2::F32x16::Vector (&acc)[Q][R]) {
        __m256 row[R];
        for (size_t r = 0; r < R; ++r) row[r] = avx2::load_f32x8(b[r] + i);  // widened if 16-bit
        for (size_t q = 0; q < Q; ++q) {
            __m256 query = _mm256_loadu_ps(a[q] + i);
            asm("" : "+x"(query));  // one load per query half, not one folded into each of its R FMAs
            for (size_t r = 0; r < R; ++r)
                acc[q][r].*kHalf = Step::template chunk<avx::F32x8>(acc[q][r].*kHalf, query, row[r]);
        }
    }
};

// Up to 8 halving trees of 16-lane accumulators at once, kept in registers until the row stores:
//   level 1: t_s = lower_s + upper_s                                     (t_k = acc_k + acc_(k+8))
//   level 2: [t lo4 of s | t lo4 of s + 1] + [t hi4 of s | t hi4 of s + 1]  (u_k = t_k + t_(k+4))
//   level 3: per 128-bit block [u0, u1 of s, u0, u1 of s + 2] + [u2, u3 of s, ...]  (w0 = u0 + u2, w1 = u1 + u3)
//   level 4: the four scores' w0 + their w1 per block; lane 4h + k holds score 2k + h; vpermps puts
//            score s in lane s.
// Each score adds the same values in the same tree as the single call (the lower half first, as in the
// avx512 tile reduction). Fewer than 8 scores are padded with zeros (dropped). 7 adds and 12 shuffles
// for 8 scores instead of 4 adds and 4 shuffles each, and no score passes through memory.
template <>
struct TileStore<avx2::F32x16> {
    template <size_t N>
    static OSTREL_INLINE __m256 reduce_f32x8(const avx2::F32x16::Vector* acc) {
        static_assert(N >= 1 && N <= 8);
        __m256 t[8];
        for (size_t s = 0; s < 8; ++s) t[s] = s < N ? _mm256_add_ps(acc[s].lower, acc[s].upper) : _mm256_setzero_ps();
        __m256 u[4];
        for (size_t p = 0; p < 4; ++p)
            u[p] = _mm256_add_ps(_mm256_permute2f128_ps(t[2 * p], t[2 * p + 1], 0x20),
                                 _mm256_permute2f128_ps(t[2 * p], t[2 * p + 1], 0x31));
        __m256 w[2];
        for (size_t p = 0; p < 2; ++p)
            w[p] = _mm256_add_ps(_mm256_shuffle_ps(u[2 * p], u[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm256_shuffle_ps(u[2 * p], u[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
        const __m256 r = _mm256_add_ps(_mm256_shuffle_ps(w[0], w[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm256_shuffle_ps(w[0], w[1], _MM_SHUFFLE(3, 1, 3, 1)));
        return _mm256_permutevar8x32_ps(r, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));  // lane s <- 4 (s % 2) + s / 2
    }

    // Row q of the tile: R scores at out + q * stride, as 2-float stores (vmovlps / vmovhps) for R = 2.
    template <size_t Q, size_t R>
    static OSTREL_INLINE void rows(const avx2::F32x16::Vector* acc, float* out, int64_t stride) {
        if constexpr (R == 2 && Q * R <= 8) {
            const __m256 sums = reduce_f32x8<Q * R>(acc);
            const __m128 low = _mm256_castps256_ps128(sums), high = _mm256_extractf128_ps(sums, 1);
            for (size_t q = 0; q < Q; ++q) {
                __m64* const row = reinterpret_cast<__m64*>(out + static_cast<int64_t>(q) * stride);
                const __m128 pair = q < 2 ? low : high;
                if (q % 2 == 0)
                    _mm_storel_pi(row, pair);
                else
                    _mm_storeh_pi(row, pair);
            }
        } else {
            for (size_t q = 0; q < Q; ++q)
                for (size_t r = 0; r < R; ++r)
                    store_score(out + static_cast<int64_t>(q) * stride + static_cast<int64_t>(r),
                                avx2::F32x16::reduce(acc[q * R + r]));
        }
    }
};

}  // namespace ostrel_simd::ext
