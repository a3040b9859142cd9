// Models of the 16-bit element types, written from the formats' definitions (not the library's bit
// code): the value of an f16 / bf16 pattern as a float32, built by exact arithmetic in double.
//   f16:  (-1)^s * 2^(e - 15) * (1 + f / 1024) for 0 < e < 31; (-1)^s * 2^-14 * f / 1024 for e = 0;
//         e = 31: infinity (f = 0) or a NaN with payload f << 13, quieted
//   bf16: the float32 whose upper 16 bits are the pattern (lower 16 bits zero)
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/bits.h"

namespace ostrel_ref {

inline float widen_f16(uint16_t h) {
    const uint32_t sign = h >> 15, e = (h >> 10) & 31u, f = h & 1023u;
    if (e == 31) return ostrel_test::from_bits(sign << 31 | 0x7f800000u | f << 13 | (f != 0 ? 0x00400000u : 0u));
    const double magnitude = e == 0 ? std::ldexp(static_cast<double>(f), -24)
                                    : std::ldexp(1024.0 + static_cast<double>(f), static_cast<int>(e) - 25);
    return static_cast<float>(sign != 0 ? -magnitude : magnitude);  // exact: 11 significant bits at most
}

inline float widen_bf16(uint16_t h) { return ostrel_test::from_bits(static_cast<uint32_t>(h) << 16); }

inline std::vector<float> widen(const std::vector<uint16_t>& v, bool bf16) {
    std::vector<float> r(v.size());
    for (size_t k = 0; k < v.size(); ++k) r[k] = bf16 ? widen_bf16(v[k]) : widen_f16(v[k]);
    return r;
}

// Random 16-bit patterns: finite values over a mid range of exponents (full fractions, both signs), and,
// with `specials`, at a low rate zeros, subnormals, infinities and NaNs of random payload and kind.
inline std::vector<uint16_t> random_patterns(std::mt19937& rng, size_t n, bool bf16, bool specials) {
    std::vector<uint16_t> v(n);
    const uint32_t fraction_bits = bf16 ? 7 : 10, exponent_max = bf16 ? 255 : 31, bias = bf16 ? 127 : 15;
    for (uint16_t& x : v) {
        const uint32_t sign = rng() & 1u, fraction = rng() & ((1u << fraction_bits) - 1u);
        uint32_t exponent = bias - 6 + rng() % 13, f = fraction;  // 2^-6 .. 2^6
        if (specials && rng() % 32 == 0) {
            switch (rng() % 4) {
                case 0: exponent = 0; break;                   // zero or subnormal
                case 1: exponent = exponent_max, f = 0; break;  // infinity
                case 2: exponent = exponent_max, f |= 1; break; // NaN: any payload, quiet or signalling
                default: exponent = 1; break;                  // smallest normals
            }
        }
        x = static_cast<uint16_t>(sign << 15 | exponent << fraction_bits | f);
    }
    return v;
}

}  // namespace ostrel_ref
