// The avx512vnni path: the avx512 path's float code, with 8-bit and bit backends (interface in
// orders/order_exact.h) on AVX-512 VNNI and VPOPCNTDQ.
//   vpdpbusd   64 unsigned x signed byte products, summed four to each of 16 i32 lanes, in one uop: the
//              8-bit scores take raw bytes (no widening), one vpdpbusd per query-row pair and chunk,
//              and the order's identities turn the u8 x i8 sums into the exact u8 or i8 scores
//   vpopcntq   popcount of each u64 lane: xor, vpopcntq, vpaddq per 64 bytes (the nibble-table count
//              of the avx512 path takes eight instructions)
// Built only in a translation unit compiled with AVX-512 F/BW/DQ + FMA3 + VNNI + VPOPCNTDQ.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ext/backends/lanes16_avx512.h"
#include "internal/intrinsics.h"
#include "internal/isa.h"

namespace ostrel_simd::ext::avx512vnni {

struct Bytes {
    using Wide = __m512i;  // 64 bytes as loaded
    using Acc = __m512i;   // 16 i32 lanes
    static constexpr int32_t kBytes = 64, kLaneTerms = 4;
    // 12 pair accumulators, 3 row and 4 query term accumulators, 3 rows and a query: no spill.
    static constexpr size_t kRows = 2, kQueries = 8;
    static constexpr bool kDotUnsignedSigned = true;
    template <class E>
    static OSTREL_INLINE Wide widen(const E* p) {
        return _mm512_loadu_si512(p);
    }
    static constexpr bool kMaskedLast = true;
    template <class E>
    static OSTREL_INLINE Wide widen_first(const E* p, int32_t count) {
        return _mm512_maskz_loadu_epi8(static_cast<__mmask64>((1ull << count) - 1u), p);
    }
    static OSTREL_INLINE Acc zero() { return _mm512_setzero_si512(); }
    // acc lane += the four products of its bytes, u unsigned, s signed (exact: |sum| <= 4 * 255 * 128).
    // In asm with the accumulator tied: through the builtin GCC 12 kept the tile's accumulators on the
    // stack, storing and reloading each of them on every chunk.
    static OSTREL_INLINE Acc dot_us(Acc acc, Wide u, Wide s) {
        asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u), "v"(s));
        return acc;
    }
    // x ^ 0x80: a u8 byte x as the i8 x - 128, an i8 byte x as the u8 x + 128.
    static OSTREL_INLINE Wide flip(Wide x) { return _mm512_xor_si512(x, _mm512_set1_epi8(-128)); }
    static OSTREL_INLINE Wide splat(int8_t v) { return _mm512_set1_epi8(v); }
    static OSTREL_INLINE int64_t sum(Acc acc) { return avx512::Bytes::sum(acc); }
    // out[k] += the lane sum of acc[k] for N accumulators, each of whose lane sums fits in int32 (the
    // order's runs keep them so): sixteen at a time through a transposing add tree, 45 unpacks, shuffles
    // and adds for 16 sums where sum() takes about 10 instructions for each one.
    template <size_t N>
    static OSTREL_INLINE void add_sums(const Acc* acc, int64_t* out) {
        size_t k = 0;
        for (; k + 16 <= N; k += 16) add16(acc + k, out + k, 16);
        if constexpr (N % 16 >= 3) {
            Acc group[16];
            for (size_t j = 0; j < 16; ++j) group[j] = j < N % 16 ? acc[k + j] : zero();
            add16(group, out + k, N % 16);
        } else {
            for (; k < N; ++k) out[k] += sum(acc[k]);
        }
    }
    static OSTREL_INLINE void add16(const Acc* v, int64_t* out, size_t count) {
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
        const __m512i sums = _mm512_add_epi32(_mm512_shuffle_i32x4(halves[0], halves[1], 0x88),
                                              _mm512_shuffle_i32x4(halves[0], halves[1], 0xdd));
        alignas(64) int64_t wide[16];
        _mm512_store_si512(wide, _mm512_cvtepi32_epi64(_mm512_castsi512_si256(sums)));
        _mm512_store_si512(wide + 8, _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(sums, 1)));
        for (size_t j = 0; j < count; ++j) out[j] += wide[j];
    }
};

struct Bits {
    using Wide = __m512i;  // 64 bytes
    using Acc = __m512i;   // 8 u64 lanes
    static constexpr int32_t kBytes = 64, kLaneTerms = 8;
    static constexpr int64_t kLaneMax = INT32_MAX;
    static constexpr size_t kRows = 4, kQueries = 4;
    static constexpr bool kMaskedLast = true;
    static OSTREL_INLINE Wide widen(const uint8_t* p) { return _mm512_loadu_si512(p); }
    static OSTREL_INLINE Wide widen_first(const uint8_t* p, int32_t count) {
        return _mm512_maskz_loadu_epi8(static_cast<__mmask64>((1ull << count) - 1u), p);
    }
    static OSTREL_INLINE Acc zero() { return _mm512_setzero_si512(); }
    static OSTREL_INLINE Acc count(Acc acc, Wide a, Wide b) {
        return _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_xor_si512(a, b)));
    }
    static OSTREL_INLINE uint64_t sum(Acc acc) { return static_cast<uint64_t>(avx512::Bytes::sum_i64x8(acc)); }
};

struct Path : avx512::Path {
    static constexpr int32_t kId = OSTREL_EXT_PATH_AVX512VNNI;
    using Bytes = avx512vnni::Bytes;
    using Bits = avx512vnni::Bits;
};

}  // namespace ostrel_simd::ext::avx512vnni
