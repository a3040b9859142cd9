// The 14-bit approximate reciprocal of vrcp14ps, bit for bit, in portable C++ (integer operations on the
// float's bits and one generated table; no floating-point arithmetic, so no rounding mode, contraction
// or flush setting can change it). It gives the instruction's bits under the default floating-point
// environment: with MXCSR.DAZ set the instruction reads subnormal inputs as zeros, with MXCSR.FTZ it
// returns zeros for subnormal results, and this emulation does not model either.
//
// For a finite nonzero x = ±1.f 2^e (subnormals normalized first), with k = top 16 bits of the 23-bit f:
//   f = 0 (a power of two):  ±1 2^-e, exact
//   otherwise:               ±0.5 (1 + kRcp14Fraction16[k] 2^-16) 2^-e, a 17-bit significand
// (entry 0 is the value for k = 0 with a nonzero low part). A result below 2^-126 is that significand
// shifted right, exactly (at most 2 places, so no bit is lost); one of 2^128 or above is ±inf.
// Special inputs: ±0 -> ±inf, ±inf -> ±0, NaN -> the same NaN with the quiet bit set.
#pragma once

#include <cstdint>
#include <cstring>

namespace ostrel_simd::ext {

// Entry k: the top 16 bits of the 23-bit result fraction (the low 7 are always 0) of vrcp14ps(1 + k 2^-16
// + 2^-23), a result in [0.5, 1).
// The one trailing padding entry lets a 32-bit load at any entry's address stay inside the array.
inline constexpr uint16_t kRcp14Fraction16[(1u << 16) + 1] = {
#include "rcp14_table.inc"
    0};

inline uint32_t rcp14_bits_u32(uint32_t x) {
    const uint32_t sign = x & 0x80000000u;
    const uint32_t biased = (x >> 23) & 0xFFu;
    uint32_t fraction = x & 0x7FFFFFu;
    if (biased == 0xFFu) return fraction != 0 ? x | 0x00400000u : sign;
    int32_t exponent = static_cast<int32_t>(biased);  // x = 1.f 2^(exponent - 127)
    if (biased == 0) {
        if (fraction == 0) return sign | 0x7F800000u;
        const int32_t top = 31 - __builtin_clz(fraction);  // x = 2^(top - 149) (1 + ...), top <= 22
        fraction = (fraction << (23 - top)) & 0x7FFFFFu;
        exponent = top - 22;
    }
    // A result 2^(127 - e) for a power of two, else in [0.5, 1) 2^(127 - e); significand with its leading bit.
    const int32_t result_biased = (fraction == 0 ? 254 : 253) - exponent;
    const uint32_t significand =
        fraction == 0 ? 0x800000u : 0x800000u | static_cast<uint32_t>(kRcp14Fraction16[fraction >> 7]) << 7;
    if (result_biased >= 0xFF) return sign | 0x7F800000u;
    if (result_biased >= 1) return sign | (static_cast<uint32_t>(result_biased) << 23) | (significand & 0x7FFFFFu);
    return sign | (significand >> (1 - result_biased));  // result_biased >= -1: a subnormal, exact
}

inline float rcp14_f32(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    u = rcp14_bits_u32(u);
    float r;
    std::memcpy(&r, &u, sizeof r);
    return r;
}

}  // namespace ostrel_simd::ext
