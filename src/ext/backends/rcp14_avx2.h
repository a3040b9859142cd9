// vrcp14ps for 8 lanes on AVX2, bit for bit: the steps of rcp14_bits_u32 (rcp14.h) without branches,
// plus one branch to a short form when every lane is a normal input with a normal result.
//   subnormal input: vcvtdq2ps of its fraction (exact below 2^24) is the normalized value, so its
//                    exponent field gives the leading bit's place and its fraction the shifted bits
//   table lookup:    vpgatherdd, scale 2, of the 32 bits at entry k, masked to the entry's 16 bits
//                    (the padding entry keeps the read of entry 65535 inside the table)
//   result:          significand >> max(1 - r, 0) plus max(r - 1, 0) << 23, for the result's biased
//                    exponent r: one expression for normal and subnormal results (r >= -1)
// Cost (tools/rcp14/bench.cpp, per 32 lanes): 14x two vrcp14ps zmm (21x on the path for any input); the
// lookup, four vpgatherdd ymm, is 85% of it and the bound (the variants measured: docs/benchmarks.md,
// "Design history").
#pragma once

#include <cstdint>

#include "ext/backends/rcp14.h"
#include "internal/intrinsics.h"

namespace ostrel_simd::ext {

namespace rcp14_detail {

// Entries kRcp14Fraction16[index] for 8 indices below 2^16: the 32 bits at the entry, masked to its 16.
__attribute__((target("avx2,fma"))) inline __m256i table_entries_i32x8(__m256i index_i32x8) {
    const __m256i pair_i32x8 = _mm256_i32gather_epi32(reinterpret_cast<const int*>(kRcp14Fraction16), index_i32x8, 2);
    return _mm256_and_si256(pair_i32x8, _mm256_set1_epi32(0xFFFF));
}

// Any input: subnormal inputs and results, overflow to ±inf, zeros, infinities and NaN (the tests run
// every input through it as well as through rcp14_f32x8).
__attribute__((target("avx2,fma"))) inline __m256 rcp14_any_f32x8(__m256 x) {
    const __m256i bits_i32x8 = _mm256_castps_si256(x);
    const __m256i sign_i32x8 = _mm256_and_si256(bits_i32x8, _mm256_set1_epi32(static_cast<int32_t>(0x80000000u)));
    const __m256i biased_i32x8 = _mm256_and_si256(_mm256_srli_epi32(bits_i32x8, 23), _mm256_set1_epi32(0xFF));
    const __m256i fraction_i32x8 = _mm256_and_si256(bits_i32x8, _mm256_set1_epi32(0x7FFFFF));
    const __m256i zero_i32x8 = _mm256_setzero_si256();

    // Subnormal (and zero) lanes: the normalized fraction and exponent (top - 22) from the exact conversion;
    // a zero converts to 0 and gets exponent -149, which the overflow test below turns into ±inf.
    const __m256i subnormal_i32x8 = _mm256_cmpeq_epi32(biased_i32x8, zero_i32x8);
    const __m256i converted_i32x8 = _mm256_castps_si256(_mm256_cvtepi32_ps(fraction_i32x8));
    const __m256i normalized_i32x8 = _mm256_blendv_epi8(bits_i32x8, converted_i32x8, subnormal_i32x8);
    const __m256i norm_fraction_i32x8 = _mm256_and_si256(normalized_i32x8, _mm256_set1_epi32(0x7FFFFF));
    const __m256i exponent_i32x8 = _mm256_sub_epi32(
        _mm256_and_si256(_mm256_srli_epi32(normalized_i32x8, 23), _mm256_set1_epi32(0xFF)),
        _mm256_and_si256(subnormal_i32x8, _mm256_set1_epi32(149)));

    // Power of two: significand 1 and biased result 254 - e; otherwise the table's and 253 - e.
    const __m256i power_of_two_i32x8 = _mm256_cmpeq_epi32(norm_fraction_i32x8, zero_i32x8);
    const __m256i entry_i32x8 = table_entries_i32x8(_mm256_srli_epi32(norm_fraction_i32x8, 7));
    const __m256i significand_i32x8 =
        _mm256_or_si256(_mm256_set1_epi32(0x800000), _mm256_slli_epi32(_mm256_andnot_si256(power_of_two_i32x8, entry_i32x8), 7));
    const __m256i result_biased_i32x8 =
        _mm256_sub_epi32(_mm256_sub_epi32(_mm256_set1_epi32(253), power_of_two_i32x8), exponent_i32x8);  // mask = -1

    const __m256i one_i32x8 = _mm256_set1_epi32(1);
    const __m256i shift_i32x8 = _mm256_max_epi32(_mm256_sub_epi32(one_i32x8, result_biased_i32x8), zero_i32x8);
    const __m256i exponent_field_i32x8 =
        _mm256_slli_epi32(_mm256_max_epi32(_mm256_sub_epi32(result_biased_i32x8, one_i32x8), zero_i32x8), 23);
    const __m256i magnitude_i32x8 = _mm256_add_epi32(exponent_field_i32x8, _mm256_srlv_epi32(significand_i32x8, shift_i32x8));
    const __m256i overflow_i32x8 = _mm256_cmpgt_epi32(result_biased_i32x8, _mm256_set1_epi32(0xFE));
    const __m256i finite_i32x8 =
        _mm256_or_si256(sign_i32x8, _mm256_blendv_epi8(magnitude_i32x8, _mm256_set1_epi32(0x7F800000), overflow_i32x8));

    // ±inf -> ±0, NaN -> itself with the quiet bit set.
    const __m256i special_i32x8 = _mm256_cmpeq_epi32(biased_i32x8, _mm256_set1_epi32(0xFF));
    const __m256i nan_i32x8 = _mm256_andnot_si256(_mm256_cmpeq_epi32(fraction_i32x8, zero_i32x8), special_i32x8);
    const __m256i special_result_i32x8 =
        _mm256_blendv_epi8(sign_i32x8, _mm256_or_si256(bits_i32x8, _mm256_set1_epi32(0x00400000)), nan_i32x8);
    return _mm256_castsi256_ps(_mm256_blendv_epi8(finite_i32x8, special_result_i32x8, special_i32x8));
}

}  // namespace rcp14_detail

__attribute__((target("avx2,fma"))) inline __m256 rcp14_f32x8(__m256 x) {
    const __m256i bits_i32x8 = _mm256_castps_si256(x);
    const __m256i sign_i32x8 = _mm256_and_si256(bits_i32x8, _mm256_set1_epi32(static_cast<int32_t>(0x80000000u)));
    const __m256i biased_i32x8 = _mm256_and_si256(_mm256_srli_epi32(bits_i32x8, 23), _mm256_set1_epi32(0xFF));
    const __m256i fraction_i32x8 = _mm256_and_si256(bits_i32x8, _mm256_set1_epi32(0x7FFFFF));

    // Biased exponents 1..252 in every lane (the bulk scorer's case): normal inputs with normal results
    // (253 - e >= 1, and 254 - e <= 253 for a power of two), so sign, exponent and entry just combine.
    const __m256i in_range_i32x8 = _mm256_and_si256(_mm256_cmpgt_epi32(biased_i32x8, _mm256_setzero_si256()),
                                                    _mm256_cmpgt_epi32(_mm256_set1_epi32(253), biased_i32x8));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(in_range_i32x8)) != 0xFF) return rcp14_detail::rcp14_any_f32x8(x);
    const __m256i power_of_two_i32x8 = _mm256_cmpeq_epi32(fraction_i32x8, _mm256_setzero_si256());
    const __m256i entry_i32x8 =
        _mm256_andnot_si256(power_of_two_i32x8, rcp14_detail::table_entries_i32x8(_mm256_srli_epi32(fraction_i32x8, 7)));
    const __m256i result_biased_i32x8 =
        _mm256_sub_epi32(_mm256_sub_epi32(_mm256_set1_epi32(253), biased_i32x8), power_of_two_i32x8);  // mask = -1
    const __m256i magnitude_i32x8 = _mm256_or_si256(_mm256_slli_epi32(result_biased_i32x8, 23), _mm256_slli_epi32(entry_i32x8, 7));
    return _mm256_castsi256_ps(_mm256_or_si256(sign_i32x8, magnitude_i32x8));
}

}  // namespace ostrel_simd::ext
