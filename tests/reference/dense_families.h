// The dense families: each row pairs both libraries' entry points with their exact-order model. Every
// consumer (the core's and the ext library's tests, fuzz targets, the concurrency test, the
// benchmarks) sweeps kDenseFamilies, so a new dense metric is one row here (plus its kernels,
// declarations, list rows and model). Whatever includes this links both libraries.
#pragma once

#include <cstdint>
#include <string>

#include "ext/orders/order_dense.h"
#include "ostrel_simd.h"
#include "ostrel_simd_ext.h"
#include "reference/dense.h"

namespace ostrel_ref {

// Kernel widths (the ext library's list, which is the core's): 64 is the two-element kernel, the others
// the chunked kernels of 4, 8 and 16 lanes.
using ostrel_simd::ext::kDenseWidths;

struct DenseFamily {
    using PairFn = float (*)(const float*, int32_t, const float*, int32_t);
    using ChunkedFn = float (*)(const float*, int32_t, const float*, int32_t, int32_t);
    using DispatchFn = float (*)(int32_t, const float*, int32_t, const float*, int32_t, int32_t);
    using ReferenceFn = float (*)(int, const float*, int32_t, const float*, int32_t, int32_t);

    const char* name;        // case names in tests and fuzz reports
    const char* short_name;  // benchmark row family
    const char* function;    // the dispatcher's name; kernel names append _<width>
    DispatchFn dispatch;
    PairFn k64;
    ChunkedFn k128, k256, k512;
    ReferenceFn reference;   // reference(kernel width, a, a_offset, b, b_offset, length)
    // The ext library's forms, each with the bits of the core's dispatcher or kernel.
    decltype(&ostrel_dot_product_f32) ext_dispatch;
    decltype(&ostrel_dot_product_f32_width) ext_width;
    decltype(&ostrel_dot_product_f32_many) ext_many;
    decltype(&ostrel_dot_product_f32_ids) ext_ids;

    // The chunked kernel of `width` (128, 256 or 512).
    ChunkedFn chunked(int32_t width) const { return width == 128 ? k128 : width == 256 ? k256 : k512; }
    // The kernel of `width` (one of kDenseWidths); the two-element kernel ignores the length.
    float call(int32_t width, const float* a, int32_t a_offset, const float* b, int32_t b_offset,
               int32_t length) const {
        return width == 64 ? k64(a, a_offset, b, b_offset) : chunked(width)(a, a_offset, b, b_offset, length);
    }
    std::string kernel_name(int32_t width) const { return std::string(function) + "_" + std::to_string(width); }
};

inline const DenseFamily kDotFamily{"Dot", "dot", "dot_product_f32", dot_product_f32, dot_product_f32_64,
                                    dot_product_f32_128, dot_product_f32_256, dot_product_f32_512, kernel<Dot>,
                                    ostrel_dot_product_f32, ostrel_dot_product_f32_width, ostrel_dot_product_f32_many,
                                    ostrel_dot_product_f32_ids};
inline const DenseFamily kL2Family{"L2", "l2", "euclidean_f32", euclidean_f32, euclidean_f32_64, euclidean_f32_128,
                                   euclidean_f32_256, euclidean_f32_512, kernel<SquaredDistance>,
                                   ostrel_euclidean_f32, ostrel_euclidean_f32_width, ostrel_euclidean_f32_many,
                                   ostrel_euclidean_f32_ids};

inline const DenseFamily* const kDenseFamilies[] = {&kDotFamily, &kL2Family};

}  // namespace ostrel_ref
