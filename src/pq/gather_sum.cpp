// Code assembly: the sum over subspaces m < n of table[m * cluster_count + codes[m]], for one table
// (assemble_and_sum_f32_512) or two tables addressed with the same indices (the decoded cosine).
//
// Layout: codes: one unsigned byte per subspace, zero-extended; table row m: cluster_count floats.
//   Block b = subspaces 16b .. 16b + 15; lane j of block b is subspace 16b + j.
//   index_i32x16 starts at initialIndexRegister (lane j = j - 16) and is advanced by indexIncrement
//   (16 per lane) before each block, so it holds 16b + j; lane index = index * cluster_count + code,
//   all in 32-bit wrapping lanes, used as signed 32-bit element indices scaled by 4.
// Order, per table:
//   - one accumulator; lane j collects subspaces j, 16 + j, 32 + j, ... in that order;
//   - after the last whole block (L = n - n % 16, truncating) the halving tree reduces it;
//   - the tail subspaces L .. n - 1 are then added one at a time to the reduced sum.
//   With no whole block the sum starts at +0.0 (the tree of sixteen +0.0 lanes).
//
// Block loop, per 16 subspaces (all AVX-512F):
//   _mm512_cvtepu8_epi32(m128)  vpmovzxbd zmm, m128   the 16 code bytes, loaded and zero-extended
//   _mm512_add_epi32            vpaddd                index vector + increment
//   _mm512_mullo_epi32          vpmulld               index * cluster_count, low 32 bits
//   _mm512_add_epi32            vpaddd                + codes
//   _mm512_i32gather_ps         vgatherdps            one per table, all lanes (kxnorw)
//   _mm512_add_ps               vaddps                one per table, the only loop-carried float chain
// The gathers bound the loop; the index chain is one vpaddd per block and the accumulator chain one
// vaddps, both far below that. Measured on Zen 4 (~3.1 GHz, the pq_assemble, pq_cosine and limits
// benchmark rows, medians of 9, two runs on a shared machine): a 16-lane vgatherdps from a 16 KB table
// issues about once per 5.7-8.7 ns (18-27 cycles); with 192 subspaces of 256 entries (192 KB per table,
// L2) 10-15 ns per block with one table (0.7-0.9 times a plain scalar loop over the same entries) and
// 22-32 ns with two (1.0-1.3 times the scalar loop).
#include <math.h>

#include <cstddef>
#include <cstdint>

#include "internal/intrinsics.h"
#include "internal/isa.h"
#include "internal/lanes.h"
#include "internal/wrapping.h"
#include "ostrel_simd.h"

namespace ostrel_simd::detail {
namespace {

constexpr int32_t kBlock = 16;

// Sums of kTables tables over the same codes, each in its own accumulator and its own tail sum.
template <size_t kTables>
OSTREL_ISA_AVX512_F OSTREL_INLINE void assemble_f32x16(const float* const (&tables)[kTables], int32_t cluster_count,
                                                       const uint8_t* codes, int32_t codes_offset,
                                                       int32_t subspace_count, float (&sums)[kTables]) {
    const int32_t n = subspace_count;
    const int32_t whole = n - n % kBlock;  // <= 0 for every n < 16, negative n included
    const uint8_t* const code = codes + codes_offset;
    __m512i index_i32x16 = _mm512_load_si512(initialIndexRegister);  // lane j = j - 16: one block before block 0
    const __m512i cluster_i32x16 = _mm512_set1_epi32(cluster_count);
    for (size_t k = 0; k < kTables; ++k) sums[k] = 0.0f;
    int32_t i = 0;
    if (whole > 0) {
        const __m512i step_i32x16 = _mm512_load_si512(indexIncrement);
        __m512 acc_f32x16[kTables];
        for (size_t k = 0; k < kTables; ++k) acc_f32x16[k] = _mm512_setzero_ps();
        for (; i < whole; i += kBlock) {
            index_i32x16 = _mm512_add_epi32(index_i32x16, step_i32x16);  // lane j = i + j
            const __m512i codes_i32x16 =
                _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + i)));
            const __m512i lane_index_i32x16 =
                _mm512_add_epi32(_mm512_mullo_epi32(index_i32x16, cluster_i32x16), codes_i32x16);
            for (size_t k = 0; k < kTables; ++k)
                acc_f32x16[k] = _mm512_add_ps(acc_f32x16[k], _mm512_i32gather_ps(lane_index_i32x16, tables[k], 4));
        }
        for (size_t k = 0; k < kTables; ++k) sums[k] = sum_halving_f32x16(acc_f32x16[k]);
    }
    for (; i < n; ++i) {  // after the reduction, one subspace at a time
        const int32_t index = wrapping_add_i32(wrapping_mul_i32(i, cluster_count), code[i]);
        for (size_t k = 0; k < kTables; ++k) sums[k] = sums[k] + tables[k][index];
    }
}

}  // namespace
}  // namespace ostrel_simd::detail

namespace detail = ostrel_simd::detail;

extern "C" OSTREL_ISA_AVX512_F float assemble_and_sum_f32_512(const float* partial_sums, int32_t cluster_count,
                                                              const uint8_t* codes, int32_t codes_offset,
                                                              int32_t subspace_count) {
    const float* const tables[1] = {partial_sums};
    float sums[1];
    detail::assemble_f32x16<1>(tables, cluster_count, codes, codes_offset, subspace_count, sums);
    return sums[0];
}

// S / sqrtf(query_magnitude_squared * Q): one rounded multiply, libm's sqrtf (a negative product sets
// errno = EDOM and gives NaN), one rounded division. No guard: a zero root gives +-inf or NaN.
extern "C" OSTREL_ISA_AVX512_F float pq_decoded_cosine_similarity_f32_512(const uint8_t* codes, int32_t codes_offset,
                                                                          int32_t subspace_count,
                                                                          int32_t cluster_count,
                                                                          const float* partial_sums,
                                                                          const float* partial_magnitudes,
                                                                          float query_magnitude_squared) {
    const float* const tables[2] = {partial_sums, partial_magnitudes};
    float sums[2];
    detail::assemble_f32x16<2>(tables, cluster_count, codes, codes_offset, subspace_count, sums);
    const float product = query_magnitude_squared * sums[1];
    const float root = sqrtf(product);
    return sums[0] / root;
}
