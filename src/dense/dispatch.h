// The width rule of every dense dispatcher, baseline x86-64: a few integer compares, then a tail call of
// the chosen kernel through its exported symbol (PLT), so an interposed kernel is the one that runs.
//   length == 2 -> _64; length <= 7 (signed) -> _128; preferred_width == 512 && length >= 16 -> _512; else _256
// A dispatcher sits beside its kernels, yet no compiler inlines them into it: they are exported (so
// interposable: GCC by default, Clang through -fsemantic-interposition) and carry AVX target attributes
// the baseline dispatcher lacks. The ABI audit's plt= check proves it for every dispatcher.
#pragma once

#include <cstdint>

namespace ostrel_simd::detail {

using PairKernel = float (*)(const float*, int32_t, const float*, int32_t);
using ChunkedKernel = float (*)(const float*, int32_t, const float*, int32_t, int32_t);

template <PairKernel k64, ChunkedKernel k128, ChunkedKernel k256, ChunkedKernel k512>
inline float dispatch_by_width(int32_t preferred_width, const float* a, int32_t a_offset, const float* b,
                               int32_t b_offset, int32_t length) {
    if (length == 2) return k64(a, a_offset, b, b_offset);
    if (length <= 7) return k128(a, a_offset, b, b_offset, length);
    if (preferred_width == 512 && length >= 16) return k512(a, a_offset, b, b_offset, length);
    return k256(a, a_offset, b, b_offset, length);
}

}  // namespace ostrel_simd::detail
