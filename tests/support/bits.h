// Float bit access and the AVX-512 oracle, free of GoogleTest so that the fuzz targets share them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ostrel_test {

inline uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline float from_bits(uint32_t u) {
    float x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Bit-identical, except that any NaN equals any NaN (payloads are not part of the contract).
inline bool same_bits_or_nan(float want, float got) {
    return bits(want) == bits(got) || (std::isnan(want) && std::isnan(got));
}

// The tests' own oracle for the 512-bit paths: the compiler runtime's CPUID + XCR0 reading.
inline bool cpu_has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
}

}  // namespace ostrel_test
