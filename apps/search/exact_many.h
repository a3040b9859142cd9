// Exact search through a kernel table's many-per-call functions: blocks of queries across threads, each
// block scored against tiles of base rows with one _many call per tile, so that every base row is read
// once per block of queries instead of once per query. Keys and ties as ExactScorer gives them.
#pragma once

#include <cstdint>
#include <vector>

#include "dataset.h"
#include "exact.h"
#include "kernels.h"
#include "parallel.h"

namespace ostrel_search {

constexpr int32_t kExactQueryBlock = 64;  // queries sharing one pass over the base rows
constexpr int32_t kExactRowTile = 512;    // base rows per _many call: a 64 x 512 score tile is 128 KiB

struct ExactTopK {
    Neighbours ids;           // the k best per query, best first
    std::vector<float> keys;  // their keys (the l2 score, the negated dot product or cosine), same layout
    bool non_finite = false;  // some score or magnitude was not a finite number
};

// Squared magnitude of each row (dot_product_f32 of the vector with itself) through `kernels`.
std::vector<float> magnitudes_squared(const KernelTable& kernels, const Matrix& m, int32_t preferred_width);

// The key of one pair from its exact score: l2 the score, dot its negation, cosine
// -score / sqrt(|q|^2 |b|^2) and no key (NaN, ranked last) when either magnitude is zero.
float exact_key(Metric metric, float score, float query_magnitude_squared, float base_magnitude_squared);

void exact_search_many(const KernelTable& kernels, const Matrix& base, const Matrix& queries, Metric metric,
                       int32_t preferred_width, int32_t k, int threads, ExactTopK* out, Progress* progress);

}  // namespace ostrel_search
