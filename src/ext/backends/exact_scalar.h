// The scalar path's 8-bit and bit backends (interface in orders/order_exact.h): general-purpose
// registers of baseline x86-64 (or aarch64) only.
//   Bytes: eight elements per chunk, eight i32 lanes, one product per lane per chunk.
//   Bits:  a 64-bit word per chunk, counted by halving sums (SWAR): no POPCNT instruction, which
//          baseline x86-64 lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrel_simd::ext::scalar {

struct Bytes {
    struct Wide {
        int32_t v[8];
    };
    using Acc = Wide;
    static constexpr int32_t kBytes = 8, kLaneTerms = 1;
    static constexpr size_t kRows = 2, kQueries = 1;
    static constexpr bool kMaskedLast = false;
    template <class E>
    static inline Wide widen(const E* p) {
        Wide r;
        for (size_t l = 0; l < 8; ++l) r.v[l] = p[l];
        return r;
    }
    static inline Acc zero() { return Acc{}; }
    static inline Acc dot(Acc acc, const Wide& a, const Wide& b) {
        for (size_t l = 0; l < 8; ++l) acc.v[l] += a.v[l] * b.v[l];
        return acc;
    }
    static inline Acc l2(Acc acc, const Wide& a, const Wide& b) {
        for (size_t l = 0; l < 8; ++l) {
            const int32_t d = a.v[l] - b.v[l];
            acc.v[l] += d * d;
        }
        return acc;
    }
    static inline int64_t sum(const Acc& acc) {
        int64_t s = 0;
        for (size_t l = 0; l < 8; ++l) s += acc.v[l];
        return s;
    }
};

struct Bits {
    using Wide = uint64_t;
    using Acc = uint64_t;  // no int32 count of bits fills it
    static constexpr int32_t kBytes = 8, kLaneTerms = 8;
    static constexpr int64_t kLaneMax = INT64_MAX;
    static constexpr size_t kRows = 2, kQueries = 1;
    static constexpr bool kMaskedLast = false;
    static inline Wide widen(const uint8_t* p) {
        uint64_t x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }
    static inline Acc zero() { return 0; }
    static inline Acc count(Acc acc, uint64_t a, uint64_t b) {
        uint64_t x = a ^ b;
        x = x - ((x >> 1) & 0x5555555555555555ull);
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
        return acc + ((x * 0x0101010101010101ull) >> 56);
    }
    static inline uint64_t sum(Acc acc) { return acc; }
};

}  // namespace ostrel_simd::ext::scalar
