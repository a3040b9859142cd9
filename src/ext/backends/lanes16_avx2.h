// The avx2 path's backend: the 16 lanes of a 512-bit order in two __m256 (lanes 0-7 and 8-15), each
// step applied to both halves with the core's operand order, and the core's halving tree starting from
// upper + lower. The interface is the one described in lanes16_avx512.h.
// Built only in a translation unit compiled with AVX2 + FMA3 (no AVX-512).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ext/backends/lanes_avx.h"
#include "ext/backends/rcp14_avx2.h"
#include "internal/intrinsics.h"
#include "internal/lanes.h"
#include "ext/backends/exact_avx2.h"
#include "ostrel_simd_ext.h"

namespace ostrel_simd::ext::avx2 {

// 8 elements widened to float32 lanes. bf16 by vpmovzxwd + vpslld (AVX2: two uops, the load folded, no
// register besides the result), where the AVX-only interleaves of lanes_avx.h need a zero register and
// two halves: one ymm more than the 16-bit l2 tile has left (it spilled an accumulator). The same bits.
OSTREL_INLINE __m256 load_f32x8(const float* p) { return _mm256_loadu_ps(p); }
OSTREL_INLINE __m256 load_f32x8(const F16* p) { return avx::F32x8::load(p); }
OSTREL_INLINE __m256 load_f32x8(const BF16* p) {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
}

struct F32x16 {
    struct Vector {
        __m256 lower, upper;  // lanes 0-7, 8-15
    };
    static constexpr int32_t kLanes = 16;
    static OSTREL_INLINE Vector load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
    static OSTREL_INLINE Vector load(const F16* p) { return {avx::F32x8::load(p), avx::F32x8::load(p + 8)}; }
    static OSTREL_INLINE Vector load(const BF16* p) { return {load_f32x8(p), load_f32x8(p + 8)}; }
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
    static OSTREL_INLINE Vector mul(Vector a, Vector b) {
        return {_mm256_mul_ps(a.lower, b.lower), _mm256_mul_ps(a.upper, b.upper)};
    }
    static OSTREL_INLINE Vector div(Vector a, Vector b) {
        return {_mm256_div_ps(a.lower, b.lower), _mm256_div_ps(a.upper, b.upper)};
    }
    static OSTREL_INLINE Vector sqrt(Vector a) { return {_mm256_sqrt_ps(a.lower), _mm256_sqrt_ps(a.upper)}; }
    static OSTREL_INLINE Vector rcp14(Vector a) { return {rcp14_out_of_line(a.lower), rcp14_out_of_line(a.upper)}; }
    // Out of line: the Clang 14 build with two inlined copies interleaved gives wrong lanes under
    // qemu-x86_64 7.2 (the test suite's Haswell CPU), though right on hardware; one shared copy is right
    // under both. The call costs a few cycles per 16 lanes.
    __attribute__((noinline)) static __m256 rcp14_out_of_line(__m256 x) { return rcp14_f32x8(x); }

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

// Saturating u16 sums without a word permute (AVX2 has none): per subspace, the 32 code bytes as eight
// 32-bit words; each neighbour's entry is a 16-bit load inserted into its word lane (vpinsrw), eight
// neighbours per xmm, and the lanes add with unsigned saturation (vpaddusw), exactly the core's sums.
// Each code is taken as the low or second byte of its 32-bit word (movzbl %bl / %bh) before the word
// shifts by 16: 1.5 integer ops per code instead of 3 (copy, shift, zero-extend), and each code serves
// every table (the cosine scorer's two). The vpinsrw stream (one per cycle) is then the bound:
// ext_bulk_dot|ext_bulk_l2|ext_bulk_cosine/avx2/block32/64 run at 2.2x, 2.5x (the emulated reciprocal
// included) and 1.2x their avx512 rows (the variants measured: docs/benchmarks.md, "Design history").
struct BulkSums {
    struct Sums {
        __m128i q[4];  // u16 lanes: neighbours 8q .. 8q + 7
    };

    static OSTREL_INLINE int entry(const uint16_t* table, uint32_t code) {
        uint16_t e;  // tables may sit at any byte address
        std::memcpy(&e, table + code, sizeof e);
        return e;
    }

    // Codes 4w .. 4w + 3 of a 32-bit word into lanes 4w .. 4w + 3 (w = 0, 1) of every set's vector.
    template <int kWord, size_t kSets>
    static OSTREL_INLINE void insert_u16x4(const uint16_t* const (&table)[kSets], uint32_t codes,
                                           __m128i (&v)[kSets]) {
        const uint32_t c0 = codes & 0xFFu, c1 = (codes >> 8) & 0xFFu;
        codes >>= 16;
        const uint32_t c2 = codes & 0xFFu, c3 = codes >> 8;
        for (size_t s = 0; s < kSets; ++s) {
            if (kWord == 0) {
                v[s] = _mm_cvtsi32_si128(entry(table[s], c0));
            } else {
                v[s] = _mm_insert_epi16(v[s], entry(table[s], c0), 4 * kWord);
            }
            v[s] = _mm_insert_epi16(v[s], entry(table[s], c1), 4 * kWord + 1);
            v[s] = _mm_insert_epi16(v[s], entry(table[s], c2), 4 * kWord + 2);
            v[s] = _mm_insert_epi16(v[s], entry(table[s], c3), 4 * kWord + 3);
        }
    }

    // Neighbours 8q .. 8q + 7 of one subspace added into every set's sums.
    template <int q, size_t kSets>
    static OSTREL_INLINE void add_group(const uint16_t* const (&table)[kSets], const uint8_t* code_block,
                                        Sums (&sums)[kSets]) {
        uint32_t codes[2];
        std::memcpy(&codes[0], code_block + 8 * q, sizeof codes[0]);
        std::memcpy(&codes[1], code_block + 8 * q + 4, sizeof codes[1]);
        __m128i v[kSets];
        insert_u16x4<0>(table, codes[0], v);
        insert_u16x4<1>(table, codes[1], v);
        for (size_t s = 0; s < kSets; ++s) sums[s].q[q] = _mm_adds_epu16(sums[s].q[q], v[s]);
    }

    template <size_t kSets>
    static OSTREL_INLINE void accumulate(const uint8_t* code_blocks, int32_t subspace_count,
                                         const uint16_t* const (&tables)[kSets], Sums (&sums)[kSets]) {
        for (size_t s = 0; s < kSets; ++s)
            for (int q = 0; q < 4; ++q) sums[s].q[q] = _mm_setzero_si128();
        const uint16_t* table[kSets];
        for (size_t s = 0; s < kSets; ++s) table[s] = tables[s];
        for (int32_t m = 0; m < subspace_count; ++m, code_blocks += 32) {
            // Four calls, not a loop over q: with a variable q GCC 12 keeps the sums in memory.
            add_group<0>(table, code_blocks, sums);
            add_group<1>(table, code_blocks, sums);
            add_group<2>(table, code_blocks, sums);
            add_group<3>(table, code_blocks, sums);
            for (size_t s = 0; s < kSets; ++s) table[s] += 256;
        }
    }

    static OSTREL_INLINE F32x16::Vector to_f32(const Sums& sums, int half) {
        return {_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(sums.q[2 * half])),
                _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(sums.q[2 * half + 1]))};
    }
};

struct Path : ScalarSteps {
    static constexpr int32_t kId = OSTREL_EXT_PATH_AVX2;
    using Lanes2 = avx::F32x2;
    using Lanes4 = avx::F32x4;
    using Lanes8 = avx::F32x8;
    using Lanes16 = F32x16;
    using BulkSums = avx2::BulkSums;
    using Bytes = avx2::Bytes;
    using Bits = avx2::Bits;
};

}  // namespace ostrel_simd::ext::avx2
