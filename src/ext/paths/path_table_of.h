// The table of one path, filled with that path's instantiations of every order. Included once, by the
// path's own translation unit, so every function it names is compiled for that path only.
#pragma once

#include "ext/order_bulk.h"
#include "ext/order_dense.h"
#include "ext/order_many_dense.h"
#include "ext/order_many_pq.h"
#include "ext/order_pq.h"
#include "ext/path_table.h"

namespace ostrel_simd::ext {

template <class Path>
constexpr PathTable path_table_of(const char* name) {
    using Dot = DenseKernels<Path, DotStep>;
    using L2 = DenseKernels<Path, SquaredDistanceStep>;
    using Pq = PqKernels<Path>;
    using Bulk = BulkKernels<Path>;
    using ManyDense = ManyDenseKernels<Path>;
    using ManyPq = ManyPqKernels<Path>;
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
    };
}

}  // namespace ostrel_simd::ext
