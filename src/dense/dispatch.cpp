// Width dispatchers, baseline x86-64: a few integer compares, then a tail call of the chosen kernel
// through its exported symbol (PLT), so an interposed kernel is the one that runs.
//   length == 2 -> _64; length <= 7 (signed) -> _128; preferred_width == 512 && length >= 16 -> _512; else _256
// The kernels live in other translation units, so no compiler can inline them here.
#include "ostrel_simd.h"

namespace ostrel_simd::detail {
namespace {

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

}  // namespace
}  // namespace ostrel_simd::detail

namespace detail = ostrel_simd::detail;

extern "C" float dot_product_f32(int32_t preferred_width, const float* a, int32_t a_offset, const float* b,
                                 int32_t b_offset, int32_t length) {
    return detail::dispatch_by_width<dot_product_f32_64, dot_product_f32_128, dot_product_f32_256, dot_product_f32_512>(
        preferred_width, a, a_offset, b, b_offset, length);
}

extern "C" float euclidean_f32(int32_t preferred_width, const float* a, int32_t a_offset, const float* b,
                               int32_t b_offset, int32_t length) {
    return detail::dispatch_by_width<euclidean_f32_64, euclidean_f32_128, euclidean_f32_256, euclidean_f32_512>(
        preferred_width, a, a_offset, b, b_offset, length);
}
