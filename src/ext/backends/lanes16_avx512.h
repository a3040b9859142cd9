// The avx512 path's backend: 16 lanes in one __m512, the core's own instruction sequences.
// Backend interface (every path offers the same names; the order templates use nothing else):
//   Path::kId                       OSTREL_EXT_PATH_* value
//   Path::Lanes2                    Vector, load(p) (exactly two floats), mul, sub, sum_pair(t) = t1 + t0
//   Path::Lanes4 / Lanes8 / Lanes16  Vector, kLanes, load(p) (also of F16 / BF16 elements, widened
//                                   exactly, reading as many elements as lanes), zero(), fmadd(a, b, acc) = a * b + acc
//                                   (one rounding), sub(a, b), reduce(acc): sequential lane sum for 4
//                                   and 8 lanes, halving tree for 16
//   Lanes16 also: add(acc, v) = acc + v; Index, code_index(i, cluster_count, codes): lane j =
//                                   (i + j) * cluster_count + codes[j] in 32-bit wrapping arithmetic;
//                                   gather(table, index): lane j = table[index_j] (index signed)
//   Lanes16 also: broadcast(x), store(p, v), mul, div, sqrt (correctly rounded), rcp14 (vrcp14ps bits)
//   Path::BulkSums                  the saturating u16 sums of the 32-neighbour scorers: Sums,
//                                   accumulate<kSets>(code_blocks, n, tables, sums) (nothing read for
//                                   n <= 0), to_f32(sums, half): lanes 16 half .. 16 half + 15, exact
//   Path::fused(a, b, c)            a * b + c, one rounding
//   Path::add / sub / mul / div(a, b) one rounding each; Path::libm_sqrt(a) libm's sqrtf
// Operands stay in the core's order: when several are NaN, x86 keeps the first source's payload.
// Built only in a translation unit compiled with AVX-512 F/BW/DQ + FMA3.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ext/backends/lanes_avx.h"
#include "internal/intrinsics.h"
#include "internal/lanes.h"
#include "ext/backends/exact_avx512.h"
#include "ostrel_simd_ext.h"

namespace ostrel_simd::ext::avx512 {

struct F32x16 {
    using Vector = __m512;
    static constexpr int32_t kLanes = 16;
    static OSTREL_INLINE Vector load(const float* p) { return _mm512_loadu_ps(p); }
    static OSTREL_INLINE Vector load(const F16* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    static OSTREL_INLINE Vector load(const BF16* p) {
        const __m512i u32x16 = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        return _mm512_castsi512_ps(_mm512_slli_epi32(u32x16, 16));
    }
    static OSTREL_INLINE Vector zero() { return _mm512_setzero_ps(); }
    static OSTREL_INLINE Vector fmadd(Vector a, Vector b, Vector acc) { return _mm512_fmadd_ps(a, b, acc); }
    static OSTREL_INLINE Vector sub(Vector a, Vector b) { return _mm512_sub_ps(a, b); }
    static OSTREL_INLINE float reduce(Vector acc) { return detail::sum_halving_f32x16(acc); }
    static OSTREL_INLINE Vector add(Vector acc, Vector v) { return _mm512_add_ps(acc, v); }

    static OSTREL_INLINE Vector broadcast(float x) { return _mm512_set1_ps(x); }
    static OSTREL_INLINE void store(float* p, Vector v) { _mm512_storeu_ps(p, v); }
    static OSTREL_INLINE Vector mul(Vector a, Vector b) { return _mm512_mul_ps(a, b); }
    static OSTREL_INLINE Vector div(Vector a, Vector b) { return _mm512_div_ps(a, b); }
    static OSTREL_INLINE Vector sqrt(Vector a) { return _mm512_sqrt_ps(a); }
    static OSTREL_INLINE Vector rcp14(Vector a) { return _mm512_rcp14_ps(a); }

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

// The core's lookups: four two-table word permutes by the low 6 code bits, a blend tree by bits 6 and 7,
// one saturating add per subspace and table set.
struct BulkSums {
    using Sums = __m512i;  // u16 lane j = neighbour j

    static OSTREL_INLINE __m512i lookup_u16x32(const uint16_t* table, __m512i codes_u16x32, __mmask32 bit6,
                                               __mmask32 bit7) {
        const __m512i* rows = reinterpret_cast<const __m512i*>(table);
        const __m512i g0 =
            _mm512_permutex2var_epi16(_mm512_loadu_si512(rows + 0), codes_u16x32, _mm512_loadu_si512(rows + 1));
        const __m512i g1 =
            _mm512_permutex2var_epi16(_mm512_loadu_si512(rows + 2), codes_u16x32, _mm512_loadu_si512(rows + 3));
        const __m512i g2 =
            _mm512_permutex2var_epi16(_mm512_loadu_si512(rows + 4), codes_u16x32, _mm512_loadu_si512(rows + 5));
        const __m512i g3 =
            _mm512_permutex2var_epi16(_mm512_loadu_si512(rows + 6), codes_u16x32, _mm512_loadu_si512(rows + 7));
        return _mm512_mask_blend_epi16(bit7, _mm512_mask_blend_epi16(bit6, g0, g1),
                                       _mm512_mask_blend_epi16(bit6, g2, g3));
    }

    template <size_t kSets>
    static OSTREL_INLINE void accumulate(const uint8_t* code_blocks, int32_t subspace_count,
                                         const uint16_t* const (&tables)[kSets], Sums (&sums)[kSets]) {
        for (size_t s = 0; s < kSets; ++s) sums[s] = _mm512_setzero_si512();
        const __m512i bit6_u16x32 = _mm512_set1_epi16(0x40),
                      bit7_u16x32 = _mm512_set1_epi16(static_cast<int16_t>(0x80));
        const uint16_t* table[kSets];
        for (size_t s = 0; s < kSets; ++s) table[s] = tables[s];
        for (int32_t m = 0; m < subspace_count; ++m) {
            const __m512i codes_u16x32 =
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(code_blocks)));
            const __mmask32 bit6 = _mm512_test_epi16_mask(codes_u16x32, bit6_u16x32);
            const __mmask32 bit7 = _mm512_test_epi16_mask(codes_u16x32, bit7_u16x32);
            for (size_t s = 0; s < kSets; ++s) {
                sums[s] = _mm512_adds_epu16(sums[s], lookup_u16x32(table[s], codes_u16x32, bit6, bit7));
                table[s] += 256;
            }
            code_blocks += 32;
        }
    }

    static OSTREL_INLINE __m512 to_f32(Sums sums, int half) {
        const __m256i half_u16x16 = half == 0 ? _mm512_castsi512_si256(sums) : _mm512_extracti64x4_epi64(sums, 1);
        return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(half_u16x16));
    }
};

struct Path : ScalarSteps {
    static constexpr int32_t kId = OSTREL_EXT_PATH_AVX512;
    using Lanes2 = avx::F32x2;
    using Lanes4 = avx::F32x4;
    using Lanes8 = avx::F32x8;
    using Lanes16 = F32x16;
    using BulkSums = avx512::BulkSums;
    using Bytes = avx512::Bytes;
    using Bits = avx512::Bits;
};

}  // namespace ostrel_simd::ext::avx512
