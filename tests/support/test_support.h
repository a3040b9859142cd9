// Shared test helpers: bit comparison, order-revealing random floats, guard pages, the AVX-512 oracle.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/bits.h"
#include "support/guarded_region.h"

namespace ostrel_test {

// Bit-identical, except that any NaN equals any NaN (payloads are not part of the contract).
inline ::testing::AssertionResult same_float(float want, float got) {
    if (same_bits_or_nan(want, got)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hexfloat << "want " << want << " (0x" << std::hex << bits(want)
                                         << ") got " << std::hexfloat << got << " (0x" << std::hex << bits(got) << ")";
}

#define OSTREL_SKIP_WITHOUT_AVX512() \
    if (!::ostrel_test::cpu_has_avx512()) GTEST_SKIP() << "CPU lacks AVX-512 F/DQ/CD/BW/VL"

// Floats that tell summation orders apart: full 24-bit mantissas over mixed exponents, cancellation,
// and, when `specials` is set, signed zeros, subnormals, infinities and NaN at a low rate.
class FloatSource {
  public:
    explicit FloatSource(uint32_t seed, bool specials = false) : rng_(seed), specials_(specials) {}

    float next() {
        const uint32_t roll = rng_() % 1000;
        const uint32_t sign = (rng_() & 1u) << 31;
        if (specials_ && roll < 60) {
            switch (roll % 6) {
                case 0: return from_bits(sign);                                   // +-0
                case 1: return from_bits(sign | (rng_() & 0x007fffffu) | 1u);     // subnormal
                case 2: return from_bits(sign | 0x7f800000u);                     // +-inf
                case 3: return std::numeric_limits<float>::quiet_NaN();
                case 4: return from_bits(sign | 0x00800000u);                     // smallest normal
                default: return from_bits(sign | 0x7f7fffffu);                    // largest finite
            }
        }
        const uint32_t exponent = 127u - 12u + rng_() % 25u;  // 2^-12 .. 2^12
        return from_bits(sign | (exponent << 23) | (rng_() & 0x007fffffu));
    }

    std::vector<float> vector(size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = next();
        return v;
    }

    uint32_t uniform(uint32_t bound) { return rng_() % bound; }

  private:
    std::mt19937 rng_;
    bool specials_;
};

}  // namespace ostrel_test
