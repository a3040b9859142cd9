// The PQ families: each row pairs a library function with its exact-order model, for every consumer
// (tests, fuzz targets, the concurrency test, the benchmarks). A new builder or assembly function is
// one row here (plus its code, declaration, symbol list line and model).
#pragma once

#include <cstdint>
#include <ostream>

#include "ostrel_simd.h"
#include "reference/pq.h"

namespace ostrel_ref {

// Partial-sum builders. The row builders take no best_partials; the best builders also store the row's
// best entry at best_partials[subspace].
struct PartialSumsBuilder {
    using RowFn = void (*)(const float*, int32_t, int32_t, int32_t, const float*, int32_t, float*);
    using BestRowFn = void (*)(const float*, int32_t, int32_t, int32_t, const float*, int32_t, float*, float*);
    using DispatchFn = float (*)(int32_t, const float*, int32_t, const float*, int32_t, int32_t);
    using ReferenceFn = void (*)(const float*, int32_t, int32_t, int32_t, const float*, int32_t, float*, Best, float*);

    const char* name;        // case names
    const char* function;    // the exported name (benchmark rows)
    const char* short_name;  // benchmark row family: "pq_row_<short_name>"
    RowFn row;               // set for the row builders
    BestRowFn best;          // set for the best builders
    DispatchFn dispatcher;   // the dispatcher each entry comes from
    ReferenceFn reference_row;
    Best kind;

    void call(const float* codebook, int32_t subspace, int32_t length, int32_t clusters, const float* query,
              int32_t query_offset, float* table, float* best_partials) const {
        if (row) row(codebook, subspace, length, clusters, query, query_offset, table);
        else best(codebook, subspace, length, clusters, query, query_offset, table, best_partials);
    }
    void reference(const float* codebook, int32_t subspace, int32_t length, int32_t clusters, const float* query,
                   int32_t query_offset, float* table, float* best_partials) const {
        reference_row(codebook, subspace, length, clusters, query, query_offset, table, kind, best_partials);
    }
};

inline void PrintTo(const PartialSumsBuilder& b, std::ostream* os) { *os << b.name; }

inline const PartialSumsBuilder kPartialSumsBuilders[] = {
    {"Dot", "calculate_partial_sums_dot_f32_512", "dot", calculate_partial_sums_dot_f32_512, nullptr,
     dot_product_f32, partial_sums_row<Dot>, Best::kNone},
    {"Euclidean", "calculate_partial_sums_euclidean_f32_512", "l2", calculate_partial_sums_euclidean_f32_512,
     nullptr, euclidean_f32, partial_sums_row<SquaredDistance>, Best::kNone},
    {"BestDot", "calculate_partial_sums_best_dot_f32_512", "dot", nullptr, calculate_partial_sums_best_dot_f32_512,
     dot_product_f32, partial_sums_row<Dot>, Best::kLargest},
    {"BestEuclidean", "calculate_partial_sums_best_euclidean_f32_512", "l2", nullptr,
     calculate_partial_sums_best_euclidean_f32_512, euclidean_f32, partial_sums_row<SquaredDistance>,
     Best::kSmallest},
};

// Code assembly: the sum over subspaces of one table, or the decoded cosine over two. Every function
// is called through one signature; a one-table function ignores the magnitudes and their scale.
struct AssemblyFunction {
    struct Args {
        const float* partial_sums;
        const float* partial_magnitudes;  // two-table functions only
        float query_magnitude_squared;    // two-table functions only
        int32_t cluster_count;
        const uint8_t* codes;
        int32_t codes_offset;
        int32_t subspace_count;
    };
    using Fn = float (*)(const Args&);

    const char* name;        // case names
    const char* function;    // the exported name (benchmark rows)
    const char* short_name;  // benchmark row family: "pq_<short_name>"
    int tables;              // 1 or 2
    Fn call;
    Fn reference;
};

inline const AssemblyFunction kAssembleAndSum{
    "AssembleAndSum", "assemble_and_sum_f32_512", "assemble", 1,
    [](const AssemblyFunction::Args& x) {
        return assemble_and_sum_f32_512(x.partial_sums, x.cluster_count, x.codes, x.codes_offset, x.subspace_count);
    },
    [](const AssemblyFunction::Args& x) {
        return assemble_and_sum(x.partial_sums, x.cluster_count, x.codes, x.codes_offset, x.subspace_count);
    }};
inline const AssemblyFunction kDecodedCosine{
    "DecodedCosine", "pq_decoded_cosine_similarity_f32_512", "cosine", 2,
    [](const AssemblyFunction::Args& x) {
        return pq_decoded_cosine_similarity_f32_512(x.codes, x.codes_offset, x.subspace_count, x.cluster_count,
                                                    x.partial_sums, x.partial_magnitudes, x.query_magnitude_squared);
    },
    [](const AssemblyFunction::Args& x) {
        return decoded_cosine(x.codes, x.codes_offset, x.subspace_count, x.cluster_count, x.partial_sums,
                              x.partial_magnitudes, x.query_magnitude_squared);
    }};

inline const AssemblyFunction* const kAssemblyFunctions[] = {&kAssembleAndSum, &kDecodedCosine};

}  // namespace ostrel_ref
