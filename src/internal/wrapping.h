// 32-bit wrapping index arithmetic: computed in uint32_t (defined wrap-around, the same bits as the
// two's-complement signed result), returned as int32_t and sign-extended where it forms an address.
#pragma once

#include <cstdint>

namespace ostrel_simd::detail {

inline int32_t wrapping_mul_i32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

inline int32_t wrapping_add_i32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace ostrel_simd::detail
