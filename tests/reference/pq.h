// Scalar models of the PQ functions in their exact order.
//   Builders: one dense-model dispatch (preferred width 512) per centroid, stored in centroid order; the
//   best value follows ordered comparisons from -inf / +inf and is stored even for an empty row.
//   Assembly: the index vector as a lane array carried from lane j = j - 16 and advanced by 16 per block,
//   one accumulator array per table, the halving tree, then the tail added one subspace at a time.
// All index arithmetic is 32-bit wrapping (done in uint32_t), used as signed 32-bit element indices.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "reference/dense.h"

namespace ostrel_ref {

inline int32_t wrap_i32(uint32_t v) { return static_cast<int32_t>(v); }

enum class Best { kNone, kLargest, kSmallest };

template <class Op>
void partial_sums_row(const float* codebook, int32_t subspace, int32_t subvector_length, int32_t cluster_count,
                      const float* query, int32_t query_offset, float* partial_sums, Best kind,
                      float* best_partials) {
    float best = kind == Best::kLargest ? -INFINITY : INFINITY;
    if (cluster_count > 0) {
        const int32_t row_start = wrap_i32(static_cast<uint32_t>(subspace) * static_cast<uint32_t>(cluster_count));
        int32_t centroid_offset = 0;
        for (int32_t c = 0; c < cluster_count; ++c) {
            const float entry = dispatch<Op>(512, codebook, centroid_offset, query, query_offset, subvector_length);
            partial_sums[static_cast<ptrdiff_t>(row_start) + c] = entry;
            if (kind == Best::kLargest && entry > best) best = entry;
            if (kind == Best::kSmallest && entry < best) best = entry;
            centroid_offset = wrap_i32(static_cast<uint32_t>(centroid_offset) + static_cast<uint32_t>(subvector_length));
        }
    }
    if (kind != Best::kNone) best_partials[subspace] = best;
}

// sums[k] = the assembled sum of tables[k], k < table_count (at most 2).
inline void assemble(const float* const* tables, int table_count, int32_t cluster_count, const uint8_t* codes,
                     int32_t codes_offset, int32_t n, float* sums) {
    const uint8_t* code = codes + codes_offset;
    int32_t index[16];
    for (int j = 0; j < 16; ++j) index[j] = j - 16;
    for (int k = 0; k < table_count; ++k) sums[k] = 0.0f;
    const int32_t whole = n - n % 16;
    int32_t i = 0;
    if (whole > 0) {
        float acc[2][16] = {};
        for (; i < whole; i += 16) {
            for (int j = 0; j < 16; ++j) {
                index[j] = wrap_i32(static_cast<uint32_t>(index[j]) + 16u);
                const int32_t lane_index = wrap_i32(static_cast<uint32_t>(index[j]) * static_cast<uint32_t>(cluster_count) +
                                                    static_cast<uint32_t>(code[i + j]));
                for (int k = 0; k < table_count; ++k) acc[k][j] = acc[k][j] + tables[k][lane_index];
            }
        }
        for (int k = 0; k < table_count; ++k) sums[k] = sum_halving16(acc[k]);
    }
    for (; i < n; ++i) {
        const int32_t index_i =
            wrap_i32(static_cast<uint32_t>(i) * static_cast<uint32_t>(cluster_count) + static_cast<uint32_t>(code[i]));
        for (int k = 0; k < table_count; ++k) sums[k] = sums[k] + tables[k][index_i];
    }
}

inline float assemble_and_sum(const float* partial_sums, int32_t cluster_count, const uint8_t* codes,
                              int32_t codes_offset, int32_t n) {
    float sum;
    assemble(&partial_sums, 1, cluster_count, codes, codes_offset, n, &sum);
    return sum;
}

// S / sqrtf(query_magnitude_squared * Q): one rounded multiply, the square root, one rounded division.
inline float decoded_cosine(const uint8_t* codes, int32_t codes_offset, int32_t n, int32_t cluster_count,
                            const float* partial_sums, const float* partial_magnitudes,
                            float query_magnitude_squared) {
    const float* const tables[2] = {partial_sums, partial_magnitudes};
    float sums[2];
    assemble(tables, 2, cluster_count, codes, codes_offset, n, sums);
    const float product = query_magnitude_squared * sums[1];
    return sums[0] / std::sqrt(product);
}

}  // namespace ostrel_ref
