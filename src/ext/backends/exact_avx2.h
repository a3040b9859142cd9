// The avx2 path's 8-bit and bit backends (interface in orders/order_exact.h), AVX2 only:
//   32 bytes -> two ymm of 16 i16 lanes by shifts (the even bytes of each word: vpsllw 8 + vpsraw 8, or
//   vpand 0xff; the odd bytes: vpsraw 8 or vpsrlw 8), as on avx512; vpmaddwd into 8 i32 lanes, exact
//   vpshufb, vpsadbw       a nibble-table popcount per byte, eight bytes' counts per u64 lane
#pragma once

#include <cstdint>
#include <cstring>

#include "internal/intrinsics.h"
#include "internal/isa.h"

namespace ostrel_simd::ext::avx2 {

struct Bytes {
    struct Wide {
        __m256i even, odd;  // bytes 0, 2, 4, ... and 1, 3, 5, ... as i16
    };
    using Acc = __m256i;  // 8 i32 lanes
    static constexpr int32_t kBytes = 32, kLaneTerms = 4;
    // 6 accumulators, 4 row halves, a query's 2 halves, the byte mask and the products: within the 16
    // ymm (4 rows x 2 queries spilled accumulators on every chunk)
    static constexpr size_t kRows = 2, kQueries = 3;
    // No byte-masked loads: the last count < 32 bytes are the top of the 32 that end with them, the
    // bytes before them zeroed (both operands alike, so every product keeps its partner).
    static constexpr bool kMaskedLast = true, kOverlapsLast = true;
    template <class E>
    static OSTREL_INLINE Wide widen_first(const E* p, int32_t count) {
        alignas(64) static constexpr uint8_t kKeepFrom[64] = {
            0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
            0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + count - kBytes));
        return split(_mm256_and_si256(last, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeepFrom + count))), p);
    }
    static constexpr bool kL2ByNorms = true;  // many-per-call squared distances by NormsL2
    static OSTREL_INLINE Wide split(__m256i x, const int8_t*) {
        return {_mm256_srai_epi16(_mm256_slli_epi16(x, 8), 8), _mm256_srai_epi16(x, 8)};
    }
    static OSTREL_INLINE Wide split(__m256i x, const uint8_t*) {
        return {_mm256_and_si256(x, _mm256_set1_epi16(0xff)), _mm256_srli_epi16(x, 8)};
    }
    template <class E>
    static OSTREL_INLINE Wide widen(const E* p) {
        return split(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), p);
    }
    static OSTREL_INLINE Acc zero() { return _mm256_setzero_si256(); }
    static OSTREL_INLINE Acc dot(Acc acc, Wide a, Wide b) {
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a.even, b.even));
        return _mm256_add_epi32(acc, _mm256_madd_epi16(a.odd, b.odd));
    }
    static OSTREL_INLINE Acc l2(Acc acc, Wide a, Wide b) {
        const __m256i even = _mm256_sub_epi16(a.even, b.even), odd = _mm256_sub_epi16(a.odd, b.odd);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(even, even));
        return _mm256_add_epi32(acc, _mm256_madd_epi16(odd, odd));
    }
    static OSTREL_INLINE int64_t sum(Acc acc) {
        const __m256i low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(acc));
        const __m256i high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(acc, 1));
        return sum_i64x4(_mm256_add_epi64(low, high));
    }
    // One pair's squared distance from raw bytes (the order's single calls), as on avx512: |a - b| as a
    // byte, zero-extended by one mask and one shift, vpmaddwd: 9 instructions a chunk instead of 12.
    template <class E>
    struct Difference {
        using Wide = __m256i;
        using Acc = __m256i;
        static constexpr int32_t kBytes = 32, kLaneTerms = 4;
        static constexpr bool kMaskedLast = false;
        static OSTREL_INLINE Wide widen(const E* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
        static OSTREL_INLINE Acc zero() { return _mm256_setzero_si256(); }
        static OSTREL_INLINE Acc l2(Acc acc, Wide a, Wide b) {
            const bool is_signed = static_cast<E>(-1) < 0;
            const __m256i high = is_signed ? _mm256_max_epi8(a, b) : _mm256_max_epu8(a, b);
            const __m256i low = is_signed ? _mm256_min_epi8(a, b) : _mm256_min_epu8(a, b);
            const __m256i d = _mm256_sub_epi8(high, low);
            const __m256i even = _mm256_and_si256(d, _mm256_set1_epi16(0xff)), odd = _mm256_srli_epi16(d, 8);
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(even, even));
            return _mm256_add_epi32(acc, _mm256_madd_epi16(odd, odd));
        }
        static OSTREL_INLINE int64_t sum(Acc acc) { return Bytes::sum(acc); }
    };
    static OSTREL_INLINE int64_t sum_i64x4(__m256i v) {
        int64_t lanes[4];
        std::memcpy(lanes, &v, sizeof lanes);
        return lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
};

struct Bits {
    using Wide = __m256i;  // 32 bytes
    using Acc = __m256i;   // 4 u64 lanes: no int32 count of bits fills one
    static constexpr int32_t kBytes = 32, kLaneTerms = 8;
    static constexpr int64_t kLaneMax = INT64_MAX;
    static constexpr size_t kRows = 4, kQueries = 2;
    static constexpr bool kMaskedLast = false;
    static OSTREL_INLINE Wide widen(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static OSTREL_INLINE Acc zero() { return _mm256_setzero_si256(); }
    static OSTREL_INLINE Acc count(Acc acc, Wide a, Wide b) {
        const __m256i nibble_counts =
            _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
        const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
        const __m256i x = _mm256_xor_si256(a, b);
        const __m256i low = _mm256_and_si256(x, low_nibbles);
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), low_nibbles);
        const __m256i counts_u8x32 =
            _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, low), _mm256_shuffle_epi8(nibble_counts, high));
        return _mm256_add_epi64(acc, _mm256_sad_epu8(counts_u8x32, _mm256_setzero_si256()));
    }
    static OSTREL_INLINE uint64_t sum(Acc acc) { return static_cast<uint64_t>(Bytes::sum_i64x4(acc)); }
};

}  // namespace ostrel_simd::ext::avx2
