// Scoring of 32 neighbours at once from 16-bit quantized tables: register permutes as table lookups.
// Layout (no alignment anywhere):
//   code block m:  32 bytes at code_blocks + 32 m, byte j = centroid number of neighbour j
//   table m:       256 u16 entries at quantized_partials + 256 m (512-byte stride), entry c in plain order
//   scores:        32 floats, float j = neighbour j, written as floats 0..15 then 16..31
// Per subspace (branch-free, the same work for any codes):
//   codes_u16x32 = zero-extended code block            lane j = code of neighbour j
//   bit6, bit7   = code & maskSeventhBit[j], code & maskEighthBit[j] nonzero, lane by lane
//   group_g      = two-table permute of entries 64g..64g+31 | 64g+32..64g+63 by the low 6 bits of the codes
//   lookup       = bit7 ? (bit6 ? group_3 : group_2) : (bit6 ? group_1 : group_0)  = entry[code], exactly
//   sums_u16x32  = sums + lookup, unsigned saturating (a lane caps at 65535 and stays there)
// All terms are unsigned, so the capped sum does not depend on the order of the additions.
// Final transform per lane, lanes 0..15 and 16..31 alike:
//   S -> u32 -> float (exact); v = fma(S, delta, base), rounded once; then
//   dot:        (v + 1) * 0.5                       each step rounded on its own
//   euclidean:  rcp14(v + 1)                        14-bit approximate reciprocal, not a division
//   cosine:     w = fma(M, magnitude_delta, magnitude_base); r = query_magnitude_squared * w;
//               q = sqrt(r) (correctly rounded); t = v / q (IEEE division); (t + 1) * 0.5
//
// Instruction table (zmm forms; costs measured on Zen 4):
//   _mm512_cvtepu8_epi16(m256)      vpmovzxbw zmm, m256                BW
//   _mm512_test_epi16_mask          vptestmw k, zmm, zmm               BW
//   _mm512_permutex2var_epi16       vpermt2w / vpermi2w                BW   ~5 cycles latency, 1 per cycle
//   _mm512_mask_blend_epi16         vpblendmw, or vmovdqu16 zmm {k}    BW
//   _mm512_adds_epu16               vpaddusw zmm                       BW   1 per cycle
//   _mm512_cvtepu16_epi32           vpmovzxwd zmm, ymm                 F
//   _mm512_extracti64x4_epi64       vextracti64x4 ymm, zmm             F
//   _mm512_cvtepi32_ps / fmadd / rcp14 / sqrt / div                    F
// The four permutes of a subspace are independent and feed a blend tree of depth 2; only the saturating
// add carries from one subspace to the next (1 cycle), so the loop is bound by throughput, not by a chain.
// Measured on Zen 4 (~3.1 GHz, the bulk and limits benchmark rows, medians of 9, two runs on a shared
// machine): with the tables in L1 (up to 48 subspaces per table set) 3.5-4.2 ns (11-13 cycles) per
// subspace and table set, of which the eight 512-bit table loads take ~9 cycles (about one per cycle);
// from L2 (96 subspaces and more) 5.6-6.6 ns. The cosine scorer, with two table sets, costs about twice
// the dot scorer per subspace.
// One template frame serves every scorer; a metric is a transform of the exact float sums.
#include <cstddef>
#include <cstdint>

#include "internal/intrinsics.h"
#include "internal/isa.h"
#include "ostrel_simd.h"

namespace ostrel_simd::detail {
namespace {

constexpr int32_t kCodeBlockBytes = 32;
constexpr int32_t kTableEntries = 256;

// Per-subspace code lanes and the two bit masks, shared by every table set of the subspace.
struct CodeLanes {
    __m512i codes_u16x32;
    __mmask32 seventh_bit;  // lane j set: bit 6 (value 64) of code j
    __mmask32 eighth_bit;   // lane j set: bit 7 (value 128) of code j
};

OSTREL_ISA_AVX512_F_BW_DQ OSTREL_INLINE CodeLanes decode_code_block(const uint8_t* code_block, __m512i seventh_u16x32,
                                                                     __m512i eighth_u16x32) {
    const __m512i codes_u16x32 = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(code_block)));
    return {codes_u16x32, _mm512_test_epi16_mask(codes_u16x32, seventh_u16x32),
            _mm512_test_epi16_mask(codes_u16x32, eighth_u16x32)};
}

// Lane j = table[code_j]. The permute reads only the low 6 bits of an index: bit 5 picks the half of
// the entry group, bits 0..4 the entry in it; bits 6 and 7 then pick the group through the two masks.
OSTREL_ISA_AVX512_F_BW_DQ OSTREL_INLINE __m512i lookup_u16x32(const uint16_t* table, const CodeLanes& lanes) {
    const __m512i* rows = reinterpret_cast<const __m512i*>(table);  // 8 rows of 32 entries
    const __m512i group0_u16x32 =
        _mm512_permutex2var_epi16(_mm512_loadu_si512(rows + 0), lanes.codes_u16x32, _mm512_loadu_si512(rows + 1));
    const __m512i group1_u16x32 =
        _mm512_permutex2var_epi16(_mm512_loadu_si512(rows + 2), lanes.codes_u16x32, _mm512_loadu_si512(rows + 3));
    const __m512i group2_u16x32 =
        _mm512_permutex2var_epi16(_mm512_loadu_si512(rows + 4), lanes.codes_u16x32, _mm512_loadu_si512(rows + 5));
    const __m512i group3_u16x32 =
        _mm512_permutex2var_epi16(_mm512_loadu_si512(rows + 6), lanes.codes_u16x32, _mm512_loadu_si512(rows + 7));
    const __m512i lower_u16x32 = _mm512_mask_blend_epi16(lanes.seventh_bit, group0_u16x32, group1_u16x32);
    const __m512i upper_u16x32 = _mm512_mask_blend_epi16(lanes.seventh_bit, group2_u16x32, group3_u16x32);
    return _mm512_mask_blend_epi16(lanes.eighth_bit, lower_u16x32, upper_u16x32);
}

// The saturating sums of one or two table sets over all subspaces; one code block per subspace serves
// every set. With subspace_count <= 0 nothing is read (the masks included) and the sums stay 0.
// Pointers advance by 32 and 512 bytes per subspace: 64-bit address arithmetic, nothing wraps.
template <size_t kTableSets>
OSTREL_ISA_AVX512_F_BW_DQ OSTREL_INLINE void accumulate_u16x32(const uint8_t* code_blocks, int32_t subspace_count,
                                                               const uint16_t* const (&tables)[kTableSets],
                                                               __m512i (&sums_u16x32)[kTableSets]) {
    for (size_t s = 0; s < kTableSets; ++s) sums_u16x32[s] = _mm512_setzero_si512();
    if (subspace_count <= 0) return;
    // Aligned 64-byte loads through the exported symbols (GOT), once per call.
    const __m512i seventh_u16x32 = _mm512_load_si512(maskSeventhBit);
    const __m512i eighth_u16x32 = _mm512_load_si512(maskEighthBit);
    const uint16_t* table[kTableSets];
    for (size_t s = 0; s < kTableSets; ++s) table[s] = tables[s];
    for (int32_t m = 0; m < subspace_count; ++m) {
        const CodeLanes lanes = decode_code_block(code_blocks, seventh_u16x32, eighth_u16x32);
        for (size_t s = 0; s < kTableSets; ++s) {
            sums_u16x32[s] = _mm512_adds_epu16(sums_u16x32[s], lookup_u16x32(table[s], lanes));
            table[s] += kTableEntries;
        }
        code_blocks += kCodeBlockBytes;
    }
}

// Sums of lanes 0..15 (kHalf 0) or 16..31 (kHalf 1), zero-extended and converted exactly to float.
template <int kHalf>
OSTREL_ISA_AVX512_F_BW_DQ OSTREL_INLINE __m512 half_to_f32x16(__m512i sums_u16x32) {
    static_assert(kHalf == 0 || kHalf == 1, "two halves of 16 lanes");
    const __m256i half_u16x16 =
        kHalf == 0 ? _mm512_castsi512_si256(sums_u16x32) : _mm512_extracti64x4_epi64(sums_u16x32, 1);
    return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(half_u16x16));  // < 2^16: exact
}

// v = fma(S, delta, base): one rounding.
OSTREL_ISA_AVX512_F_BW_DQ OSTREL_INLINE __m512 dequantize_f32x16(__m512 sums_f32x16, float delta, float base) {
    return _mm512_fmadd_ps(sums_f32x16, _mm512_set1_ps(delta), _mm512_set1_ps(base));
}

// (x + 1) * 0.5, two roundings.
OSTREL_ISA_AVX512_F_BW_DQ OSTREL_INLINE __m512 to_unit_interval_f32x16(__m512 x_f32x16) {
    const __m512 shifted_f32x16 = _mm512_add_ps(x_f32x16, _mm512_set1_ps(1.0f));
    return _mm512_mul_ps(shifted_f32x16, _mm512_set1_ps(0.5f));
}

// Per-metric transforms: kTableSets table sets summed over the same codes, and the scores of 16 lanes
// from their exact float sums (sums_f32x16[s] = the sums of table set s).

// (v + 1) * 0.5 with v = fma(S, delta, base).
struct DotScore {
    static constexpr size_t kTableSets = 1;
    float delta, base;
    OSTREL_ISA_AVX512_F_BW_DQ OSTREL_INLINE __m512 operator()(const __m512 (&sums_f32x16)[kTableSets]) const {
        return to_unit_interval_f32x16(dequantize_f32x16(sums_f32x16[0], delta, base));
    }
};

// rcp14(v + 1): relative error < 2^-14, an infinity of the same sign for a zero.
struct EuclideanScore {
    static constexpr size_t kTableSets = 1;
    float delta, base;
    OSTREL_ISA_AVX512_F_BW_DQ OSTREL_INLINE __m512 operator()(const __m512 (&sums_f32x16)[kTableSets]) const {
        return _mm512_rcp14_ps(_mm512_add_ps(dequantize_f32x16(sums_f32x16[0], delta, base), _mm512_set1_ps(1.0f)));
    }
};

// (v / sqrt(query_magnitude_squared * w) + 1) * 0.5 with v from the partial sums S (set 0) and
// w = fma(M, magnitude_delta, magnitude_base) from the magnitude sums M (set 1); every step rounded on
// its own except the two dequantizing FMAs. A zero product gives +-inf (NaN for v = 0), a negative one NaN.
struct CosineScore {
    static constexpr size_t kTableSets = 2;
    float delta, base, magnitude_delta, magnitude_base, query_magnitude_squared;
    OSTREL_ISA_AVX512_F_BW_DQ OSTREL_INLINE __m512 operator()(const __m512 (&sums_f32x16)[kTableSets]) const {
        const __m512 v_f32x16 = dequantize_f32x16(sums_f32x16[0], delta, base);
        const __m512 w_f32x16 = dequantize_f32x16(sums_f32x16[1], magnitude_delta, magnitude_base);
        const __m512 r_f32x16 = _mm512_mul_ps(_mm512_set1_ps(query_magnitude_squared), w_f32x16);
        const __m512 q_f32x16 = _mm512_sqrt_ps(r_f32x16);
        const __m512 t_f32x16 = _mm512_div_ps(v_f32x16, q_f32x16);
        return to_unit_interval_f32x16(t_f32x16);
    }
};

// The frame every scorer shares: the saturating sums of each table set, the transform of lanes 0..15
// and of lanes 16..31, both halves stored after the last table read.
template <class Transform>
OSTREL_ISA_AVX512_F_BW_DQ OSTREL_INLINE void score_block32(const uint8_t* code_blocks, int32_t subspace_count,
                                                           const uint16_t* const (&tables)[Transform::kTableSets],
                                                           float* scores, const Transform& transform) {
    constexpr size_t kTableSets = Transform::kTableSets;
    __m512i sums_u16x32[kTableSets];
    accumulate_u16x32<kTableSets>(code_blocks, subspace_count, tables, sums_u16x32);
    __m512 low_f32x16[kTableSets], high_f32x16[kTableSets];
    for (size_t s = 0; s < kTableSets; ++s) {
        low_f32x16[s] = half_to_f32x16<0>(sums_u16x32[s]);
        high_f32x16[s] = half_to_f32x16<1>(sums_u16x32[s]);
    }
    _mm512_storeu_ps(scores, transform(low_f32x16));
    _mm512_storeu_ps(scores + 16, transform(high_f32x16));
}

}  // namespace
}  // namespace ostrel_simd::detail

namespace detail = ostrel_simd::detail;

extern "C" OSTREL_ISA_AVX512_F_BW_DQ void bulk_quantized_shuffle_dot_f32_512(const uint8_t* code_blocks,
                                                                             int32_t subspace_count,
                                                                             const uint16_t* quantized_partials,
                                                                             float* scores, float delta, float base) {
    detail::score_block32(code_blocks, subspace_count, {quantized_partials}, scores, detail::DotScore{delta, base});
}

extern "C" OSTREL_ISA_AVX512_F_BW_DQ void bulk_quantized_shuffle_euclidean_f32_512(const uint8_t* code_blocks,
                                                                                   int32_t subspace_count,
                                                                                   const uint16_t* quantized_partials,
                                                                                   float* scores, float delta,
                                                                                   float base) {
    detail::score_block32(code_blocks, subspace_count, {quantized_partials}, scores,
                          detail::EuclideanScore{delta, base});
}

extern "C" OSTREL_ISA_AVX512_F_BW_DQ void bulk_quantized_shuffle_cosine_f32_512(
    const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* quantized_partials,
    const uint16_t* quantized_magnitudes, float* scores, float delta, float base, float magnitude_delta,
    float magnitude_base, float query_magnitude_squared) {
    detail::score_block32(code_blocks, subspace_count, {quantized_partials, quantized_magnitudes}, scores,
                          detail::CosineScore{delta, base, magnitude_delta, magnitude_base, query_magnitude_squared});
}
