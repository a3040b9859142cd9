// The avx512 path's 8-bit and bit backends (interface in orders/order_exact.h). AVX-512 F + BW only:
//   64 bytes -> two zmm of 32 i16 lanes without a shuffle: the even bytes of each 16-bit word by a shift
//   pair (vpsllw 8, vpsraw 8; u8: vpandq 0xff), the odd bytes by one shift (vpsraw 8; u8: vpsrlw 8).
//   Which lane a product lands in does not matter for an integer sum, so the shifts replace vpmovsxbw,
//   whose zmm form takes the shuffle port twice on Zen 4 (bench types_many/dot_i8/avx512: 59 -> 50 ms).
//   vpmaddwd               adjacent i16 products summed into 16 i32 lanes, exact (|term| <= 2 * 255^2)
//   vpshufb, vpsadbw       a nibble-table popcount per byte, then eight bytes' counts per u64 lane
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/intrinsics.h"
#include "internal/isa.h"

namespace ostrel_simd::ext::avx512 {

// The exact sums of accumulators of 16 i32 lanes, shared by the 8-bit backends of the avx512 and
// avx512vnni paths: each lane sum, the transposing add tree into int64 totals, and a one-run tile's
// totals kept in vectors.
struct LaneSums {
    using Acc = __m512i;  // 16 i32 lanes
    static OSTREL_INLINE int64_t sum(Acc acc) {
        const __m512i low = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(acc));
        const __m512i high = _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(acc, 1));
        return sum_i64x8(_mm512_add_epi64(low, high));
    }
    static constexpr bool kAddsSums = true;
    static constexpr int64_t kSumMax = INT32_MAX;
    // out[k] += the lane sum of acc[k] for N accumulators, each of whose lane sums fits in int32 (the
    // order's runs keep them so): sixteen at a time through a transposing add tree, 45 unpacks, shuffles
    // and adds for 16 sums where sum() takes about 10 instructions for each one.
    template <size_t N>
    static OSTREL_INLINE void add_sums(const Acc* acc, int64_t* out) {
        add_in_groups<16, 3, N, LaneSums>(acc, out);
    }
    // out[k] += the lane sum of acc[k], k < N: G at a time through Tree::add_group(v, out, count), the
    // last partial group padded with zero accumulators when it holds at least kMinPartial, else one by
    // one through Tree::sum.
    template <size_t G, size_t kMinPartial, size_t N, class Tree>
    static OSTREL_INLINE void add_in_groups(const __m512i* acc, int64_t* out) {
        size_t k = 0;
        for (; k + G <= N; k += G) Tree::add_group(acc + k, out + k, G);
        if constexpr (N % G >= kMinPartial) {
            __m512i padded[G];
            for (size_t j = 0; j < G; ++j) padded[j] = j < N % G ? acc[k + j] : _mm512_setzero_si512();
            Tree::add_group(padded, out + k, N % G);
        } else {
            for (; k < N; ++k) out[k] += static_cast<int64_t>(Tree::sum(acc[k]));
        }
    }
    static OSTREL_INLINE void add_group(const Acc* v, int64_t* out, size_t count) {  // 16 accumulators
        const __m512i sums = sums16(v);
        add_i64x8(out, _mm512_cvtepi32_epi64(_mm512_castsi512_si256(sums)), count < 8 ? count : 8);
        if (count > 8) add_i64x8(out + 8, _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(sums, 1)), count - 8);
    }
    // Lane k: the lane sum of v[k], k < 16.
    static OSTREL_INLINE __m512i sums16(const Acc* v) {
        Acc pairs[8], quads[4], halves[2];
        // Per 128-bit block: [a0 + a2, b0 + b2, a1 + a3, b1 + b3], then [a, b, c, d] partial sums.
        for (size_t i = 0; i < 8; ++i)
            pairs[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * i], v[2 * i + 1]),
                                        _mm512_unpackhi_epi32(v[2 * i], v[2 * i + 1]));
        for (size_t i = 0; i < 4; ++i)
            quads[i] = _mm512_add_epi32(_mm512_unpacklo_epi64(pairs[2 * i], pairs[2 * i + 1]),
                                        _mm512_unpackhi_epi64(pairs[2 * i], pairs[2 * i + 1]));
        // Blocks 0 + 1 and 2 + 3 of two vectors, twice: lane k holds the sum of v[k].
        for (size_t i = 0; i < 2; ++i)
            halves[i] = _mm512_add_epi32(_mm512_shuffle_i32x4(quads[2 * i], quads[2 * i + 1], 0x88),
                                         _mm512_shuffle_i32x4(quads[2 * i], quads[2 * i + 1], 0xdd));
        __m512i sums = _mm512_add_epi32(_mm512_shuffle_i32x4(halves[0], halves[1], 0x88),
                                        _mm512_shuffle_i32x4(halves[0], halves[1], 0xdd));
        asm("" : "+v"(sums));  // whole: Clang otherwise narrows the tree to the lanes used, in AVX2 ymm forms
        return sums;
    }
    // A tile of Q queries x 4 rows whose int64 totals stay in registers (kVectorTotals): lane 4 (q % 2) + r
    // of totals[q / 2] holds the pair of query q and row r. Stored to memory as vectors and read back
    // as scalars, the totals stalled each tile's end on store forwarding (a sixth of
    // types_many/dot_u8/avx512vnni's samples on the first reloads).
    static constexpr bool kVectorTotals = true;
    using Totals = __m512i;  // 8 int64 totals
    template <size_t N>
    static OSTREL_INLINE void sums_of(const Acc* acc, __m512i* totals) {
        static_assert(N % 16 == 0);
        for (size_t k = 0; k < N; k += 16) {
            const __m512i sums = sums16(acc + k);
            totals[k / 8] = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(sums));
            totals[k / 8 + 1] = _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(sums, 1));
        }
    }
    // The scores combine(total, row term, query term, lanes), lane by lane, stored as rows: the four
    // row terms in both halves of a vector, queries 2h and 2h + 1 in the halves of another.
    template <size_t Q, class Combine>
    static OSTREL_INLINE void store_combined(const __m512i* totals, const int64_t* row_terms,
                                             const int64_t* query_terms, int64_t lanes, const Combine& combine,
                                             int64_t* out, int64_t stride) {
        const __m512i rows = _mm512_shuffle_i64x2(_mm512_maskz_loadu_epi64(0x0f, row_terms),
                                                  _mm512_maskz_loadu_epi64(0x0f, row_terms), 0x44);
        const __m512i count = _mm512_set1_epi64(lanes);
        __m512i scores[Q / 2];
        for (size_t h = 0; h < Q / 2; ++h) {
            __m512i low = _mm512_set1_epi64(query_terms[2 * h]), high = _mm512_set1_epi64(query_terms[2 * h + 1]);
            asm("" : "+v"(low), "+v"(high));  // zmm broadcasts: Clang otherwise blends AVX2 ymm ones
            scores[h] = combine(totals[h], rows, _mm512_mask_blend_epi64(0xf0, low, high), count);
        }
        store_rows<Q>(scores, out, stride);
    }
    // Row q of a tile's scores (4 int64 or uint64, lane 4 (q % 2) + r of scores[q / 2]) at out + q * stride.
    template <size_t Q, class Score>
    static OSTREL_INLINE void store_rows(const __m512i* scores, Score* out, int64_t stride) {
        static_assert(Q % 2 == 0 && sizeof(Score) == 8);
        for (size_t h = 0; h < Q / 2; ++h) {
            Score* const at = out + static_cast<int64_t>(2 * h) * stride;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm512_castsi512_si256(scores[h]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + stride), _mm512_extracti64x4_epi64(scores[h], 1));
        }
    }
    // out[j] += lane j of v for j < count <= 8, in zmm registers with masked loads and stores: the
    // compilers otherwise take the lanes apart with AVX2 extracts, which this path may not execute. The
    // memory clobber, given the address, keeps the totals in memory: Clang otherwise forwards the stored
    // vector to the scores' scalar reads with vextracti128.
    static OSTREL_INLINE void add_i64x8(int64_t* out, __m512i v, size_t count) {
        const __mmask8 keep = static_cast<__mmask8>((1u << count) - 1u);
        _mm512_mask_storeu_epi64(out, keep, _mm512_add_epi64(_mm512_maskz_loadu_epi64(keep, out), v));
        asm volatile("" : : "r"(out) : "memory");
    }
    // Halves added in zmm registers (vshufi64x2, vpunpckhqdq): no AVX2 form, which this path may lack.
    // The empty asm after each step keeps the sum whole: Clang otherwise sees that only lane 0 is used
    // and narrows the last steps to vextracti128, an AVX2 instruction.
    static OSTREL_INLINE int64_t sum_i64x8(__m512i v) {
        v = _mm512_add_epi64(v, _mm512_shuffle_i64x2(v, v, 0x4e));
        asm("" : "+v"(v));
        v = _mm512_add_epi64(v, _mm512_shuffle_i64x2(v, v, 0xb1));
        asm("" : "+v"(v));
        v = _mm512_add_epi64(v, _mm512_unpackhi_epi64(v, v));
        return _mm_cvtsi128_si64(_mm512_castsi512_si128(v));
    }
};

struct Bytes : LaneSums {
    struct Wide {
        __m512i even, odd;  // bytes 0, 2, 4, ... and 1, 3, 5, ... as i16
    };
    static constexpr int32_t kBytes = 64, kLaneTerms = 4;
    static constexpr size_t kRows = 4, kQueries = 4;  // 16 accumulators + 8 row halves + a query's 2: no spill
    static constexpr bool kL2ByNorms = true;  // many-per-call squared distances by NormsL2
    static OSTREL_INLINE Wide split(__m512i x, const int8_t*) {
        return {_mm512_srai_epi16(_mm512_slli_epi16(x, 8), 8), _mm512_srai_epi16(x, 8)};
    }
    static OSTREL_INLINE Wide split(__m512i x, const uint8_t*) {
        return {_mm512_and_si512(x, _mm512_set1_epi16(0xff)), _mm512_srli_epi16(x, 8)};
    }
    template <class E>
    static OSTREL_INLINE Wide widen(const E* p) {
        return split(_mm512_loadu_si512(p), p);
    }
    // vmovdqu8 with a byte mask: the first count bytes, zero beyond, nothing past them read.
    static constexpr bool kMaskedLast = true;
    template <class E>
    static OSTREL_INLINE Wide widen_first(const E* p, int32_t count) {
        return split(_mm512_maskz_loadu_epi8(static_cast<__mmask64>((1ull << count) - 1u), p), p);
    }
    static OSTREL_INLINE Acc zero() { return _mm512_setzero_si512(); }
    static OSTREL_INLINE Acc dot(Acc acc, Wide a, Wide b) {
        acc = _mm512_add_epi32(acc, _mm512_madd_epi16(a.even, b.even));
        return _mm512_add_epi32(acc, _mm512_madd_epi16(a.odd, b.odd));
    }
    static OSTREL_INLINE Acc l2(Acc acc, Wide a, Wide b) {
        const __m512i even = _mm512_sub_epi16(a.even, b.even), odd = _mm512_sub_epi16(a.odd, b.odd);
        acc = _mm512_add_epi32(acc, _mm512_madd_epi16(even, even));
        return _mm512_add_epi32(acc, _mm512_madd_epi16(odd, odd));
    }
    // One pair's squared distance from raw bytes (the order's single calls): |a - b| as a byte (vpmaxub or
    // vpmaxsb, the min, vpsubb: exact for both types), zero-extended to 16 bits by one mask and one
    // shift, squared and summed in pairs (vpmaddwd): 9 instructions a chunk where widening both operands
    // takes 12.
    template <class E>
    struct Difference {
        using Wide = __m512i;
        using Acc = __m512i;
        static constexpr int32_t kBytes = 64, kLaneTerms = 4;
        static constexpr bool kMaskedLast = true;
        static OSTREL_INLINE Wide widen(const E* p) { return _mm512_loadu_si512(p); }
        static OSTREL_INLINE Wide widen_first(const E* p, int32_t count) {
            return _mm512_maskz_loadu_epi8(static_cast<__mmask64>((1ull << count) - 1u), p);
        }
        static OSTREL_INLINE Acc zero() { return _mm512_setzero_si512(); }
        static OSTREL_INLINE Acc l2(Acc acc, Wide a, Wide b) {
            const bool is_signed = static_cast<E>(-1) < 0;
            const __m512i high = is_signed ? _mm512_max_epi8(a, b) : _mm512_max_epu8(a, b);
            const __m512i low = is_signed ? _mm512_min_epi8(a, b) : _mm512_min_epu8(a, b);
            const __m512i d = _mm512_sub_epi8(high, low);
            const __m512i even = _mm512_and_si512(d, _mm512_set1_epi16(0xff)), odd = _mm512_srli_epi16(d, 8);
            acc = _mm512_add_epi32(acc, _mm512_madd_epi16(even, even));
            return _mm512_add_epi32(acc, _mm512_madd_epi16(odd, odd));
        }
        static OSTREL_INLINE int64_t sum(Acc acc) { return LaneSums::sum(acc); }
    };
};

struct Bits {
    using Wide = __m512i;  // 64 bytes
    using Acc = __m512i;   // 8 u64 lanes: no int32 count of bits fills one
    static constexpr int32_t kBytes = 64, kLaneTerms = 8;
    static constexpr int64_t kLaneMax = INT64_MAX;
    static constexpr size_t kRows = 4, kQueries = 4;
    static constexpr bool kMaskedLast = true;
    static OSTREL_INLINE Wide widen(const uint8_t* p) { return _mm512_loadu_si512(p); }
    static OSTREL_INLINE Wide widen_first(const uint8_t* p, int32_t count) {
        return _mm512_maskz_loadu_epi8(static_cast<__mmask64>((1ull << count) - 1u), p);
    }
    static OSTREL_INLINE Acc zero() { return _mm512_setzero_si512(); }
    static OSTREL_INLINE Acc count(Acc acc, Wide a, Wide b) {
        const __m512i nibble_counts = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
        const __m512i low_nibbles = _mm512_set1_epi8(0x0f);
        const __m512i x = _mm512_xor_si512(a, b);
        const __m512i low = _mm512_and_si512(x, low_nibbles);
        const __m512i high = _mm512_and_si512(_mm512_srli_epi16(x, 4), low_nibbles);
        const __m512i counts_u8x64 =
            _mm512_add_epi8(_mm512_shuffle_epi8(nibble_counts, low), _mm512_shuffle_epi8(nibble_counts, high));
        return _mm512_add_epi64(acc, _mm512_sad_epu8(counts_u8x64, _mm512_setzero_si512()));
    }
    static OSTREL_INLINE uint64_t sum(Acc acc) { return static_cast<uint64_t>(LaneSums::sum_i64x8(acc)); }
    // out[k] += the lane sum of acc[k] for N accumulators: eight at a time through a transposing add
    // tree, 21 unpacks, shuffles and adds for 8 sums where sum() takes 7 instructions for each one (a
    // tile of short rows spent as long on its sums as on its counts).
    static constexpr bool kAddsSums = true;
    static constexpr int64_t kSumMax = INT64_MAX;  // a tree of u64 adds
    template <size_t N>
    static OSTREL_INLINE void add_sums(const Acc* acc, int64_t* out) {
        LaneSums::add_in_groups<8, 2, N, Bits>(acc, out);
    }
    static OSTREL_INLINE void add_group(const Acc* v, int64_t* out, size_t count) {  // 8 accumulators
        LaneSums::add_i64x8(out, sums8(v), count);
    }
    // Lane k: the lane sum of v[k], k < 8.
    static OSTREL_INLINE __m512i sums8(const Acc* v) {
        Acc pairs[4], halves[2];
        // Per 128-bit block [a0 + a1, b0 + b1]; then blocks 0 + 1 and 2 + 3 of two vectors, twice.
        for (size_t i = 0; i < 4; ++i)
            pairs[i] = _mm512_add_epi64(_mm512_unpacklo_epi64(v[2 * i], v[2 * i + 1]),
                                        _mm512_unpackhi_epi64(v[2 * i], v[2 * i + 1]));
        for (size_t i = 0; i < 2; ++i)
            halves[i] = _mm512_add_epi64(_mm512_shuffle_i64x2(pairs[2 * i], pairs[2 * i + 1], 0x88),
                                         _mm512_shuffle_i64x2(pairs[2 * i], pairs[2 * i + 1], 0xdd));
        // Lane k: the sum of v[k]; kept whole, as in LaneSums::add_group.
        __m512i sums = _mm512_add_epi64(_mm512_shuffle_i64x2(halves[0], halves[1], 0x88),
                                        _mm512_shuffle_i64x2(halves[0], halves[1], 0xdd));
        asm("" : "+v"(sums));
        return sums;
    }
    // A tile's counts kept in vectors and stored as rows, as the byte tiles' totals (LaneSums::sums_of).
    static constexpr bool kVectorTotals = true;
    using Totals = __m512i;
    template <size_t N>
    static OSTREL_INLINE void sums_of(const Acc* acc, __m512i* totals) {
        static_assert(N % 8 == 0);
        for (size_t k = 0; k < N; k += 8) totals[k / 8] = sums8(acc + k);
    }
    template <size_t Q, class Score>
    static OSTREL_INLINE void store_rows(const __m512i* scores, Score* out, int64_t stride) {
        LaneSums::store_rows<Q>(scores, out, stride);
    }
};

}  // namespace ostrel_simd::ext::avx512
