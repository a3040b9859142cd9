// What the ext tests share: the path this process should run, the oracle for each call (the core
// library where this CPU runs its function, else the exact-order reference model) and inputs that
// carry NaN payloads.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ext/dispatch/path_support.h"
#include "ostrel_simd_ext.h"
#include "support/test_support.h"

namespace ostrel_ext_test {

using ostrel_test::bits;
using ostrel_test::from_bits;

inline bool cpu_has_avx2_fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

// The core's 128/256-bit dense kernels need AVX + FMA3; its 64-bit kernels AVX.
inline bool core_runs_dense(int32_t width) {
    if (width == 512) return ostrel_test::cpu_has_avx512();
    if (width == 64) return __builtin_cpu_supports("avx");
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("fma");
}

inline int32_t best_path() {
    if (ostrel_test::cpu_has_avx512())
        return __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vpopcntdq")
                   ? OSTREL_EXT_PATH_AVX512VNNI
                   : OSTREL_EXT_PATH_AVX512;
    return cpu_has_avx2_fma() ? OSTREL_EXT_PATH_AVX2 : OSTREL_EXT_PATH_SCALAR;
}

// The path OSTREL_SIMD_EXT_PATH asks for, or -1 when unset or unknown.
inline int32_t requested_path() {
    const char* v = std::getenv("OSTREL_SIMD_EXT_PATH");
    if (v == nullptr) return -1;
    for (const ostrel_simd::ext::PathRow& row : ostrel_simd::ext::kPaths)
        if (std::strcmp(v, row.name) == 0) return row.id;
    return -1;
}

// Every bit of every non-NaN result, zero signs included; a NaN result must be a NaN. Which payload
// survives where two different NaN payloads meet in one add or multiply is the compiled code's operand
// order, which differs between builds even of the core (GCC -O3 compiles dot_product_f32_512's halving
// tree as lower + upper and pq_decoded_cosine_similarity_f32_512's as upper + lower; the sanitizer builds
// differ again), so it is no part of the comparison; a single NaN payload is, on every path
// (OneNaNPayloadIsTheResult).
inline ::testing::AssertionResult same_result(bool oracle_is_core, float want, float got) {
    if (ostrel_test::same_bits_or_nan(want, got))
        return ::testing::AssertionSuccess();
    char text[96];
    std::snprintf(text, sizeof text, "%s want %a (0x%08x) got %a (0x%08x)", oracle_is_core ? "core" : "model",
                  static_cast<double>(want), bits(want), static_cast<double>(got), bits(got));
    return ::testing::AssertionFailure() << text;
}

// Order-revealing floats (ostrel_test::FloatSource) with, at a low rate, NaNs of random payload, sign
// and kind (quiet or signaling), so that a swapped operand shows in the result bits.
class PayloadSource {
  public:
    PayloadSource(uint32_t seed, bool specials)
        : floats_(seed, specials), rng_(seed * 7919u + 1u), specials_(specials) {}

    float next() {
        if (specials_ && rng_() % 64 == 0) {
            const uint32_t payload = (rng_() & 0x003fffffu) | 1u;  // never zero: a signaling NaN stays NaN
            const uint32_t quiet = (rng_() & 1u) << 22;
            const uint32_t sign = (rng_() & 1u) << 31;
            return from_bits(sign | 0x7f800000u | quiet | payload);
        }
        return floats_.next();
    }
    std::vector<float> vector(size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = next();
        return v;
    }
    uint32_t uniform(uint32_t bound) { return rng_() % bound; }

  private:
    ostrel_test::FloatSource floats_;
    std::mt19937 rng_;
    bool specials_;
};

}  // namespace ostrel_ext_test
