// The element types the orders read besides float: f16 and bf16 bit patterns, widened exactly to float32
// before any arithmetic, so a score over them is the float32 score over the widened operands.
//   f16:  1 sign, 5 exponent, 10 fraction bits. Normal and subnormal values, zeros and infinities are
//         exact in float32; a NaN keeps its payload (fraction << 13) and is quieted (bit 22 set), as
//         vcvtph2ps and FCVTL do.
//   bf16: the upper half of a float32: bits << 16, every value and NaN payload unchanged (a signalling
//         NaN stays signalling until the first arithmetic step quiets it, on every path alike).
// Element structs, not bare uint16_t, so an order's loads and element steps pick the widening by type.
// Every function is always inlined: each path's translation unit keeps its own copy, compiled for its
// instruction set (an out-of-line inline function would be one copy for all paths, picked by the linker).
#pragma once

#include <cstdint>
#include <cstring>

#include "internal/isa.h"

namespace ostrel_simd::ext {

struct __attribute__((may_alias)) F16 {
    uint16_t bits;
};
struct __attribute__((may_alias)) BF16 {
    uint16_t bits;
};
static_assert(sizeof(F16) == 2 && sizeof(BF16) == 2, "elements are packed 16-bit patterns");

OSTREL_INLINE uint32_t widen_f16_bits(uint32_t h) {
    const uint32_t sign = (h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu, fraction = h & 0x3ffu;
    if (exponent == 0x1fu) return sign | 0x7f800000u | fraction << 13 | (fraction != 0 ? 0x00400000u : 0u);
    if (exponent != 0) return sign | (exponent + 112u) << 23 | fraction << 13;
    if (fraction == 0) return sign;
    // Subnormal: fraction * 2^-24 with its top set bit at position p becomes 2^(p - 24) * 1.f.
    uint32_t p = 9;
    while ((fraction >> p) == 0) --p;
    return sign | (p + 103u) << 23 | ((fraction << (23 - p)) & 0x7fffffu);
}

OSTREL_INLINE float widen_f32(float x) { return x; }
OSTREL_INLINE float widen_f32(F16 x) {
    const uint32_t u = widen_f16_bits(x.bits);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
OSTREL_INLINE float widen_f32(BF16 x) {
    const uint32_t u = static_cast<uint32_t>(x.bits) << 16;
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

}  // namespace ostrel_simd::ext
