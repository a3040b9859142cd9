// Dense scores over f16 and bf16 elements: every element widened exactly to float32 (elements.h), then
// the float32 function's order with its width rule (order_dense.h), so each result is the float32
// dispatcher's result on the widened operands, NaN rules included. The widening is part of the load
// (vcvtph2ps, FCVTL, or a 16-bit shift for bf16), off the FMA chain.
#pragma once

#include <cstdint>

#include "ext/orders/order_dense.h"
#include "ext/orders/elements.h"
#include "internal/isa.h"

namespace ostrel_simd::ext {

template <class Path, template <class> class StepOf, class E>
struct WidenedDenseKernels {
    using Step = StepOf<Path>;
    static float dispatcher(int32_t preferred_width, const uint16_t* a, int32_t a_offset, const uint16_t* b,
                            int32_t b_offset, int32_t length) {
        const E* const x = reinterpret_cast<const E*>(a + a_offset);
        const E* const y = reinterpret_cast<const E*>(b + b_offset);
        switch (dispatch_width_index(preferred_width, length)) {
            case 0:
                return pair_order<typename Path::Lanes2, Step>(x, y);
            case 1:
                return chunked_order<typename Path::Lanes4, Step>(x, y, length);
            case 3:
                return chunked_order<typename Path::Lanes16, Step>(x, y, length);
            default:
                return chunked_order<typename Path::Lanes8, Step>(x, y, length);
        }
    }
};

}  // namespace ostrel_simd::ext
