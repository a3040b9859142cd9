// Exact models of the integer scores: every term in int64_t, summed in element order; Hamming distance
// bit by bit in the library's packing (bit k of a vector is bit 7 - k % 8 of byte k / 8).
#pragma once

#include <cstdint>

namespace ostrel_ref {

template <class E>
int64_t exact_dot(const E* a, const E* b, int32_t n) {
    int64_t s = 0;
    for (int32_t k = 0; k < n; ++k) s += static_cast<int64_t>(a[k]) * static_cast<int64_t>(b[k]);
    return s;
}

template <class E>
int64_t exact_l2(const E* a, const E* b, int32_t n) {
    int64_t s = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int64_t d = static_cast<int64_t>(a[k]) - static_cast<int64_t>(b[k]);
        s += d * d;
    }
    return s;
}

inline uint64_t hamming_bits(const uint8_t* a, const uint8_t* b, int32_t bits) {
    uint64_t d = 0;
    for (int32_t k = 0; k < bits; ++k) {
        const int shift = 7 - k % 8;
        d += static_cast<uint64_t>(((a[k / 8] >> shift) ^ (b[k / 8] >> shift)) & 1);
    }
    return d;
}

}  // namespace ostrel_ref
