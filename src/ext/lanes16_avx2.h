// The avx2 path's backend: the 16 lanes of a 512-bit order in two __m256 (lanes 0-7 and 8-15), each
// step applied to both halves with the core's operand order, and the core's halving tree starting from
// upper + lower. The interface is the one described in lanes16_avx512.h.
// Built only in a translation unit compiled with AVX2 + FMA3 (no AVX-512).
#pragma once

#include <cstdint>

#include "internal/intrinsics.h"

#include "ext/lanes_avx.h"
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

struct Path : avx::ScalarSteps {
    static constexpr int32_t kId = OSTREL_EXT_PATH_AVX2;
    using Lanes2 = avx::F32x2;
    using Lanes4 = avx::F32x4;
    using Lanes8 = avx::F32x8;
    using Lanes16 = F32x16;
};

}  // namespace ostrel_simd::ext::avx2
