// The dense entry points of the library paired with their reference model, one entry per family, for
// tests and fuzz targets that sweep every kernel and the dispatcher alike.
#pragma once

#include <cstdint>

#include "ostrel_simd.h"
#include "reference/dense.h"

namespace ostrel_ref {

struct DenseFamily {
    using PairFn = float (*)(const float*, int32_t, const float*, int32_t);
    using ChunkedFn = float (*)(const float*, int32_t, const float*, int32_t, int32_t);
    using DispatchFn = float (*)(int32_t, const float*, int32_t, const float*, int32_t, int32_t);
    using ReferenceFn = float (*)(int, const float*, int32_t, const float*, int32_t, int32_t);

    const char* name;
    DispatchFn dispatch;
    PairFn k64;
    ChunkedFn k128, k256, k512;
    ReferenceFn reference;  // reference(kernel width, a, a_offset, b, b_offset, length)
};

inline const DenseFamily kDotFamily{"Dot", dot_product_f32, dot_product_f32_64, dot_product_f32_128,
                                    dot_product_f32_256, dot_product_f32_512, kernel<Dot>};
inline const DenseFamily kL2Family{"L2", euclidean_f32, euclidean_f32_64, euclidean_f32_128, euclidean_f32_256,
                                   euclidean_f32_512, kernel<SquaredDistance>};

}  // namespace ostrel_ref
