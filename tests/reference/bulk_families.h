// The 32-neighbour bulk scorers: each row pairs a library scorer with the model's per-lane transform,
// for every consumer (tests, fuzz targets, the concurrency test, the benchmarks). A new bulk metric
// is one row here (plus its transform in the library and in reference/bulk.h, its declaration and its
// symbol list line).
#pragma once

#include <cstdint>
#include <ostream>

#include "ostrel_simd.h"
#include "reference/bulk.h"
#include "support/rcp14_instruction.h"

namespace ostrel_ref {

using ostrel_test::rcp14_instruction;

// The documented lane values of maskSeventhBit and maskEighthBit (0x0040 and 0x0080 in every lane).
inline MaskLanes documented_masks() {
    MaskLanes m;
    for (int j = 0; j < kNeighbours; ++j) m.seventh[j] = 0x0040, m.eighth[j] = 0x0080;
    return m;
}

struct BulkScorer {
    // Writes 32 floats to scores; magnitudes is read by the two-table scorers only.
    using Fn = void (*)(const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* partials,
                        const uint16_t* magnitudes, float* scores, const Dequantization& d);
    // The model's score of one neighbour from its saturated sums (magnitude_sum: two-table scorers only).
    using ScoreFn = float (*)(uint16_t sum, uint16_t magnitude_sum, const Dequantization& d);

    const char* name;        // case names
    const char* function;    // the exported name (benchmark rows)
    const char* short_name;  // benchmark row family: "bulk_<short_name>"
    int tables;              // 1 or 2 table sets
    Fn call;
    ScoreFn score;
};

inline void PrintTo(const BulkScorer* s, std::ostream* os) { *os << s->name; }

inline const BulkScorer kBulkDot{
    "Dot", "bulk_quantized_shuffle_dot_f32_512", "dot", 1,
    [](const uint8_t* c, int32_t n, const uint16_t* p, const uint16_t*, float* s, const Dequantization& d) {
        bulk_quantized_shuffle_dot_f32_512(c, n, p, s, d.delta, d.base);
    },
    [](uint16_t sum, uint16_t, const Dequantization& d) { return dot_score(sum, d); }};
inline const BulkScorer kBulkEuclidean{
    "Euclidean", "bulk_quantized_shuffle_euclidean_f32_512", "l2", 1,
    [](const uint8_t* c, int32_t n, const uint16_t* p, const uint16_t*, float* s, const Dequantization& d) {
        bulk_quantized_shuffle_euclidean_f32_512(c, n, p, s, d.delta, d.base);
    },
    [](uint16_t sum, uint16_t, const Dequantization& d) { return euclidean_score(sum, d, rcp14_instruction); }};
inline const BulkScorer kBulkCosine{
    "Cosine", "bulk_quantized_shuffle_cosine_f32_512", "cosine", 2,
    [](const uint8_t* c, int32_t n, const uint16_t* p, const uint16_t* m, float* s, const Dequantization& d) {
        bulk_quantized_shuffle_cosine_f32_512(c, n, p, m, s, d.delta, d.base, d.magnitude_delta, d.magnitude_base,
                                              d.query_magnitude_squared);
    },
    [](uint16_t sum, uint16_t magnitude_sum, const Dequantization& d) { return cosine_score(sum, magnitude_sum, d); }};

inline const BulkScorer* const kBulkScorers[] = {&kBulkDot, &kBulkEuclidean, &kBulkCosine};

}  // namespace ostrel_ref
