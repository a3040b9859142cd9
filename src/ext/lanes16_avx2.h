// The avx2 path's backend: the 16 lanes of a 512-bit order in two __m256 (lanes 0-7 and 8-15), each
// step applied to both halves with the core's operand order, and the core's halving tree starting from
// upper + lower. The interface is the one described in lanes16_avx512.h.
// Built only in a translation unit compiled with AVX2 + FMA3 (no AVX-512).
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/intrinsics.h"

#include "ext/lanes_avx.h"
#include "ext/rcp14_avx2.h"
#include "internal/lanes.h"
#include "ostrel_simd_ext.h"

namespace ostrel_simd::ext::avx2 {

struct F32x16 {
    struct Vector {
        __m256 lower, upper;  // lanes 0-7, 8-15
    };
    static constexpr int32_t kLanes = 16;
    static OSTREL_INLINE Vector load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
    static OSTREL_INLINE Vector zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
    static OSTREL_INLINE Vector fmadd(Vector a, Vector b, Vector acc) {
        return {_mm256_fmadd_ps(a.lower, b.lower, acc.lower), _mm256_fmadd_ps(a.upper, b.upper, acc.upper)};
    }
    static OSTREL_INLINE Vector sub(Vector a, Vector b) {
        return {_mm256_sub_ps(a.lower, b.lower), _mm256_sub_ps(a.upper, b.upper)};
    }
    static OSTREL_INLINE float reduce(Vector acc) { return detail::sum_halving_f32x8x2(acc.upper, acc.lower); }
    static OSTREL_INLINE Vector add(Vector acc, Vector v) {
        return {_mm256_add_ps(acc.lower, v.lower), _mm256_add_ps(acc.upper, v.upper)};
    }

    static OSTREL_INLINE Vector broadcast(float x) { return {_mm256_set1_ps(x), _mm256_set1_ps(x)}; }
    static OSTREL_INLINE void store(float* p, Vector v) {
        _mm256_storeu_ps(p, v.lower);
        _mm256_storeu_ps(p + 8, v.upper);
    }
    static OSTREL_INLINE Vector mul(Vector a, Vector b) { return {_mm256_mul_ps(a.lower, b.lower), _mm256_mul_ps(a.upper, b.upper)}; }
    static OSTREL_INLINE Vector div(Vector a, Vector b) { return {_mm256_div_ps(a.lower, b.lower), _mm256_div_ps(a.upper, b.upper)}; }
    static OSTREL_INLINE Vector sqrt(Vector a) { return {_mm256_sqrt_ps(a.lower), _mm256_sqrt_ps(a.upper)}; }
    static OSTREL_INLINE Vector rcp14(Vector a) { return {rcp14_f32x8(a.lower), rcp14_f32x8(a.upper)}; }

    struct Index {
        __m256i lower, upper;
    };
    static OSTREL_INLINE Index code_index(int32_t i, int32_t cluster_count, const uint8_t* codes) {
        const __m256i cluster_i32x8 = _mm256_set1_epi32(cluster_count);
        const __m256i lower_i32x8 = _mm256_add_epi32(_mm256_set1_epi32(i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256i upper_i32x8 = _mm256_add_epi32(lower_i32x8, _mm256_set1_epi32(8));
        const __m128i codes_u8x16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
        return {_mm256_add_epi32(_mm256_mullo_epi32(lower_i32x8, cluster_i32x8), _mm256_cvtepu8_epi32(codes_u8x16)),
                _mm256_add_epi32(_mm256_mullo_epi32(upper_i32x8, cluster_i32x8),
                                 _mm256_cvtepu8_epi32(_mm_srli_si128(codes_u8x16, 8)))};
    }
    static OSTREL_INLINE Vector gather(const float* table, Index index) {
        return {_mm256_i32gather_ps(table, index.lower, 4), _mm256_i32gather_ps(table, index.upper, 4)};
    }
};

// Saturating u16 sums without a word permute: 32-bit lanes (neighbours 8q .. 8q + 7 in sums.q[q]) that
// add each entry unsaturated and are capped at 65535 (vpminud) after every 65536 subspaces and at the
// end. All terms are unsigned, so a capped sum equals the saturating one; a sum starting at <= 65535
// plus 65536 entries of <= 65535 is at most 65535 * 65537 = 2^32 - 1: nothing wraps.
// Lookup: vpgatherdd of the aligned 32-bit pair holding entry c (entries c & ~1 and c | 1, so every read
// stays inside the table's 512 bytes), then a variable shift by 16 (c & 1) and the low 16 bits.
struct BulkSums {
    struct Sums {
        __m256i q[4];
    };
    static constexpr int32_t kCapInterval = 65536;

    static OSTREL_INLINE __m256i lookup_u32x8(const uint16_t* table, __m256i codes_i32x8) {
        const __m256i pair_i32x8 =
            _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), _mm256_srli_epi32(codes_i32x8, 1), 4);
        const __m256i shift_i32x8 = _mm256_slli_epi32(_mm256_and_si256(codes_i32x8, _mm256_set1_epi32(1)), 4);
        return _mm256_and_si256(_mm256_srlv_epi32(pair_i32x8, shift_i32x8), _mm256_set1_epi32(0xFFFF));
    }

    template <size_t kSets>
    static OSTREL_INLINE void cap(Sums (&sums)[kSets]) {
        const __m256i max_i32x8 = _mm256_set1_epi32(0xFFFF);
        for (size_t s = 0; s < kSets; ++s)
            for (int q = 0; q < 4; ++q) sums[s].q[q] = _mm256_min_epu32(sums[s].q[q], max_i32x8);
    }

    template <size_t kSets>
    static OSTREL_INLINE void accumulate(const uint8_t* code_blocks, int32_t subspace_count,
                                         const uint16_t* const (&tables)[kSets], Sums (&sums)[kSets]) {
        for (size_t s = 0; s < kSets; ++s)
            for (int q = 0; q < 4; ++q) sums[s].q[q] = _mm256_setzero_si256();
        const uint16_t* table[kSets];
        for (size_t s = 0; s < kSets; ++s) table[s] = tables[s];
        for (int32_t m = 0; m < subspace_count;) {
            const int32_t stop = subspace_count - m > kCapInterval ? m + kCapInterval : subspace_count;
            for (; m < stop; ++m) {
                const __m256i block_u8x32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code_blocks));
                const __m128i low_u8x16 = _mm256_castsi256_si128(block_u8x32);
                const __m128i high_u8x16 = _mm256_extracti128_si256(block_u8x32, 1);
                const __m256i codes_i32x8[4] = {_mm256_cvtepu8_epi32(low_u8x16),
                                                _mm256_cvtepu8_epi32(_mm_srli_si128(low_u8x16, 8)),
                                                _mm256_cvtepu8_epi32(high_u8x16),
                                                _mm256_cvtepu8_epi32(_mm_srli_si128(high_u8x16, 8))};
                for (size_t s = 0; s < kSets; ++s) {
                    for (int q = 0; q < 4; ++q)
                        sums[s].q[q] = _mm256_add_epi32(sums[s].q[q], lookup_u32x8(table[s], codes_i32x8[q]));
                    table[s] += 256;
                }
                code_blocks += 32;
            }
            cap(sums);
        }
    }

    static OSTREL_INLINE F32x16::Vector to_f32(const Sums& sums, int half) {
        return {_mm256_cvtepi32_ps(sums.q[2 * half]), _mm256_cvtepi32_ps(sums.q[2 * half + 1])};
    }
};

struct Path : avx::ScalarSteps {
    static constexpr int32_t kId = OSTREL_EXT_PATH_AVX2;
    using Lanes2 = avx::F32x2;
    using Lanes4 = avx::F32x4;
    using Lanes8 = avx::F32x8;
    using Lanes16 = F32x16;
    using BulkSums = avx2::BulkSums;
};

}  // namespace ostrel_simd::ext::avx2
