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

struct Bytes : avx512::LaneSums {
    using Wide = __m512i;  // 64 bytes as loaded
    static constexpr int32_t kBytes = 64, kLaneTerms = 4;
    // 16 pair accumulators (one add tree for their sums), 4 rows and a query: no spill; a many call's
    // row and query terms are computed apart, once per row block and query tile.
    static constexpr size_t kRows = 4, kQueries = 4;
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
    // A single pair's squared distance: the avx512 path's difference form (one vpdpbusd chain per row
    // and query term would bound a lone pair by the instruction's latency).
    template <class E>
    using Difference = avx512::Bytes::Difference<E>;
};

// The avx512 path's bits backend (loads, lane sums and their tree) with one vpopcntq per 64 bytes.
struct Bits : avx512::Bits {
    static OSTREL_INLINE Acc count(Acc acc, Wide a, Wide b) {
        return _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_xor_si512(a, b)));
    }
};

struct Path : avx512::Path {
    static constexpr int32_t kId = OSTREL_EXT_PATH_AVX512VNNI;
    using Bytes = avx512vnni::Bytes;
    using Bits = avx512vnni::Bits;
};

}  // namespace ostrel_simd::ext::avx512vnni
