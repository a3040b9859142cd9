// The neon path's 8-bit and bit backends (interface in orders/order_exact.h), Advanced SIMD only:
//   SXTL / UXTL             16 bytes -> two int16x8_t
//   SMLAL / SMLAL2          i16 x i16 products added into i32 lanes, exact; two accumulators, so two
//                           independent chains per chunk
//   CNT, UADALP             popcount per byte, pairs of byte counts added into u16 lanes (kLaneMax 65535)
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "internal/isa.h"

namespace ostrel_simd::ext::neon {

struct Bytes {
    struct Wide {
        int16x8_t low, high;  // elements 0-7, 8-15
    };
    struct Acc {
        int32x4_t low, high;
    };
    static constexpr int32_t kBytes = 16, kLaneTerms = 4;
    static constexpr size_t kRows = 4, kQueries = 2;
    static constexpr bool kMaskedLast = false;
    static OSTREL_INLINE Wide widen(const int8_t* p) {
        const int8x16_t v = vld1q_s8(p);
        return {vmovl_s8(vget_low_s8(v)), vmovl_high_s8(v)};
    }
    static OSTREL_INLINE Wide widen(const uint8_t* p) {
        const uint8x16_t v = vld1q_u8(p);
        return {vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(v))), vreinterpretq_s16_u16(vmovl_high_u8(v))};
    }
    static OSTREL_INLINE Acc zero() { return {vdupq_n_s32(0), vdupq_n_s32(0)}; }
    static OSTREL_INLINE Acc products(Acc acc, int16x8_t a_low, int16x8_t a_high, int16x8_t b_low, int16x8_t b_high) {
        acc.low = vmlal_s16(acc.low, vget_low_s16(a_low), vget_low_s16(b_low));
        acc.high = vmlal_high_s16(acc.high, a_low, b_low);
        acc.low = vmlal_s16(acc.low, vget_low_s16(a_high), vget_low_s16(b_high));
        acc.high = vmlal_high_s16(acc.high, a_high, b_high);
        return acc;
    }
    static OSTREL_INLINE Acc dot(Acc acc, Wide a, Wide b) { return products(acc, a.low, a.high, b.low, b.high); }
    static OSTREL_INLINE Acc l2(Acc acc, Wide a, Wide b) {
        const int16x8_t d_low = vsubq_s16(a.low, b.low), d_high = vsubq_s16(a.high, b.high);
        return products(acc, d_low, d_high, d_low, d_high);
    }
    static OSTREL_INLINE int64_t sum(Acc acc) { return vaddlvq_s32(acc.low) + vaddlvq_s32(acc.high); }
};

struct Bits {
    using Wide = uint8x16_t;
    using Acc = uint16x8_t;
    static constexpr int32_t kBytes = 16, kLaneTerms = 2;
    static constexpr int64_t kLaneMax = 65535;
    static constexpr size_t kRows = 4, kQueries = 2;
    static constexpr bool kMaskedLast = false;
    static OSTREL_INLINE Wide widen(const uint8_t* p) { return vld1q_u8(p); }
    static OSTREL_INLINE Acc zero() { return vdupq_n_u16(0); }
    static OSTREL_INLINE Acc count(Acc acc, Wide a, Wide b) { return vpadalq_u8(acc, vcntq_u8(veorq_u8(a, b))); }
    static OSTREL_INLINE uint64_t sum(Acc acc) { return vaddlvq_u16(acc); }
};

}  // namespace ostrel_simd::ext::neon
