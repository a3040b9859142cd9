// The table of one path, filled with that path's instantiations of every order. Included once, by the
// path's own translation unit, so every function it names is compiled for that path only.
#pragma once

#include "ext/order_bulk.h"
#include "ext/order_dense.h"
#include "ext/order_many_dense.h"
#include "ext/order_many_pq.h"
#include "ext/order_pq.h"
#include "ext/orders/order_dense_widened.h"
#include "ext/orders/order_exact.h"
#include "ext/path_table.h"

namespace ostrel_simd::ext {

// Runs at compile time: each path's translation unit initializes a constexpr PathTable from the
// result, so every entry must be a constant expression. The table keeps the name pointer itself,
// not a copy of the text, so pass a string literal or other static storage. On neon the result is
// not the exported table: it becomes kNeonOrders, which the re-run wrappers call first.
template <class Path>
constexpr PathTable path_table_of(const char* name) {
    using Dot = DenseKernels<Path, DotStep>;
    using L2 = DenseKernels<Path, SquaredDistanceStep>;
    using Pq = PqKernels<Path>;
    using Bulk = BulkKernels<Path>;
    using ManyDense = ManyDenseKernels<Path>;
    using ManyPq = ManyPqKernels<Path>;
    using Exact = ExactKernels<Path>;
    // Values are matched to PathTable's fields by position alone, so the order here must follow
    // the declarations there. A swap between different signatures fails to compile, but dot and
    // Euclidean entries share one type, as do f16 and bf16, so swapping those compiles and calls
    // the wrong kernel. A value left off the end leaves its field a null pointer. The inner braces
    // fill the width arrays by index: dot_product_f32[2] is Dot::k256. The template keyword is
    // needed because ManyDense and Exact depend on Path; without it the following < would parse as
    // less-than.
    return PathTable{
        Path::kId,
        name,
        {Dot::k64, Dot::k128, Dot::k256, Dot::k512},
        {L2::k64, L2::k128, L2::k256, L2::k512},
        Pq::partial_sums_dot,
        Pq::partial_sums_euclidean,
        Pq::partial_sums_best_dot,
        Pq::partial_sums_best_euclidean,
        Pq::assemble_and_sum,
        Pq::decoded_cosine,
        Bulk::dot,
        Bulk::euclidean,
        Bulk::cosine,
        ManyDense::dot_product_f32_many,
        ManyDense::euclidean_f32_many,
        ManyDense::dot_product_f32_ids,
        ManyDense::euclidean_f32_ids,
        ManyPq::assemble_and_sum_many,
        ManyPq::decoded_cosine_many,
        ManyDense::partial_sums_dot_table,
        ManyDense::partial_sums_euclidean_table,
        WidenedDenseKernels<Path, DotStep, F16>::dispatcher,
        WidenedDenseKernels<Path, SquaredDistanceStep, F16>::dispatcher,
        WidenedDenseKernels<Path, DotStep, BF16>::dispatcher,
        WidenedDenseKernels<Path, SquaredDistanceStep, BF16>::dispatcher,
        ManyDense::template widened_many<DotStep, F16>,
        ManyDense::template widened_many<SquaredDistanceStep, F16>,
        ManyDense::template widened_many<DotStep, BF16>,
        ManyDense::template widened_many<SquaredDistanceStep, BF16>,
        ManyDense::template widened_ids<DotStep, F16>,
        ManyDense::template widened_ids<SquaredDistanceStep, F16>,
        ManyDense::template widened_ids<DotStep, BF16>,
        ManyDense::template widened_ids<SquaredDistanceStep, BF16>,
        Exact::template single_form<ExactDot, int8_t>,
        Exact::template single_form<ExactL2, int8_t>,
        Exact::template single_form<ExactDot, uint8_t>,
        Exact::template single_form<ExactL2, uint8_t>,
        Exact::template many_form<ExactDot, int8_t>,
        Exact::template many_form<ExactL2, int8_t>,
        Exact::template many_form<ExactDot, uint8_t>,
        Exact::template many_form<ExactL2, uint8_t>,
        Exact::template ids_form<ExactDot, int8_t>,
        Exact::template ids_form<ExactL2, int8_t>,
        Exact::template ids_form<ExactDot, uint8_t>,
        Exact::template ids_form<ExactL2, uint8_t>,
        Exact::hamming,
        Exact::hamming_many,
        Exact::hamming_ids,
    };
}

}  // namespace ostrel_simd::ext
