// The avx512 path's backend: 16 lanes in one __m512, the core's own instruction sequences.
// Backend interface (every path offers the same names; the order templates use nothing else):
//   Path::kId                       OSTREL_EXT_PATH_* value
//   Path::Lanes2                    Vector, load(p) (exactly two floats), mul, sub, sum_pair(t) = t1 + t0
//   Path::Lanes4 / Lanes8 / Lanes16  Vector, kLanes, load(p), zero(), fmadd(a, b, acc) = a * b + acc
//                                   (one rounding), sub(a, b), reduce(acc): sequential lane sum for 4
//                                   and 8 lanes, halving tree for 16
//   Lanes16 also: add(acc, v) = acc + v; Index, code_index(i, cluster_count, codes): lane j =
//                                   (i + j) * cluster_count + codes[j] in 32-bit wrapping arithmetic;
//                                   gather(table, index): lane j = table[index_j] (index signed)
//   Path::fused(a, b, c)            a * b + c, one rounding
//   Path::add / sub / mul / div(a, b) one rounding each; Path::sqrt(a) libm's sqrtf, correctly rounded
// Operands stay in the core's order: when several are NaN, x86 keeps the first source's payload.
// Built only in a translation unit compiled with AVX-512 F/BW/DQ + FMA3.
#pragma once

#include <cstdint>

#include "internal/intrinsics.h"

#include "ext/lanes_avx.h"
#include "internal/lanes.h"
#include "ostrel_simd_ext.h"

namespace ostrel_simd::ext::avx512 {

struct F32x16 {
    using Vector = __m512;
    static constexpr int32_t kLanes = 16;
    static OSTREL_INLINE Vector load(const float* p) { return _mm512_loadu_ps(p); }
    static OSTREL_INLINE Vector zero() { return _mm512_setzero_ps(); }
    static OSTREL_INLINE Vector fmadd(Vector a, Vector b, Vector acc) { return _mm512_fmadd_ps(a, b, acc); }
    static OSTREL_INLINE Vector sub(Vector a, Vector b) { return _mm512_sub_ps(a, b); }
    static OSTREL_INLINE float reduce(Vector acc) { return detail::sum_halving_f32x16(acc); }
    static OSTREL_INLINE Vector add(Vector acc, Vector v) { return _mm512_add_ps(acc, v); }

    using Index = __m512i;
    // vpmovzxbd, vpmulld, vpaddd: the core's lane index, built from i instead of a running vector.
    static OSTREL_INLINE Index code_index(int32_t i, int32_t cluster_count, const uint8_t* codes) {
        const __m512i subspace_i32x16 = _mm512_add_epi32(
            _mm512_set1_epi32(i), _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        const __m512i codes_i32x16 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
        return _mm512_add_epi32(_mm512_mullo_epi32(subspace_i32x16, _mm512_set1_epi32(cluster_count)), codes_i32x16);
    }
    static OSTREL_INLINE Vector gather(const float* table, Index index) { return _mm512_i32gather_ps(index, table, 4); }
};

struct Path : avx::ScalarSteps {
    static constexpr int32_t kId = OSTREL_EXT_PATH_AVX512;
    using Lanes2 = avx::F32x2;
    using Lanes4 = avx::F32x4;
    using Lanes8 = avx::F32x8;
    using Lanes16 = F32x16;
};

}  // namespace ostrel_simd::ext::avx512
