// The neon path's table (aarch64), constant-initialized. Each entry runs the neon order; an output that
// comes out NaN is computed again on the scalar path, whose steps follow the x86 NaN rules, so NaN
// payloads equal the x86 ones too. Every non-NaN output, and which outputs are NaN, are the same on
// both paths, so the second run changes payload bits only, and it costs nothing unless a NaN appears.
// Outputs do not overlap the inputs, so the second run reads the same inputs as the first.
#include <arm_neon.h>

#include "ext/lanes16_neon.h"
#include "ext/path_table_of.h"

namespace ostrel_simd::ext {
namespace {

constexpr PathTable kNeonOrders = path_table_of<neon::Path>("neon");

inline bool is_nan(float x) { return x != x; }

// Any NaN among n floats: x == x is false only for NaN (FCMEQ), and UMINV finds a false lane.
inline bool any_nan(const float* p, int64_t n) {
    int64_t i = 0;
    uint32x4_t ordered_u32x4 = vdupq_n_u32(~0u);
    for (; n - i >= 4; i += 4) {
        const float32x4_t v = vld1q_f32(p + i);
        ordered_u32x4 = vandq_u32(ordered_u32x4, vceqq_f32(v, v));
    }
    bool nan = vminvq_u32(ordered_u32x4) == 0;
    for (; i < n; ++i) nan = nan || is_nan(p[i]);
    return nan;
}

template <int32_t K>
float dot_product_f32(const float* a, int32_t a_offset, const float* b, int32_t b_offset, int32_t length) {
    const float r = kNeonOrders.dot_product_f32[K](a, a_offset, b, b_offset, length);
    return is_nan(r) ? kScalarTable.dot_product_f32[K](a, a_offset, b, b_offset, length) : r;
}

template <int32_t K>
float euclidean_f32(const float* a, int32_t a_offset, const float* b, int32_t b_offset, int32_t length) {
    const float r = kNeonOrders.euclidean_f32[K](a, a_offset, b, b_offset, length);
    return is_nan(r) ? kScalarTable.euclidean_f32[K](a, a_offset, b, b_offset, length) : r;
}

// A partial-sum row (cluster_count entries from row subspace * cluster_count, 32-bit wrapping).
inline bool row_has_nan(const float* partial_sums, int32_t subspace, int32_t cluster_count) {
    if (cluster_count <= 0) return false;
    return any_nan(partial_sums + wrapping_mul_i32(subspace, cluster_count), cluster_count);
}

template <PartialSumsBuilder PathTable::*Builder>
void partial_sums(const float* codebook, int32_t subspace, int32_t subvector_length, int32_t cluster_count,
                  const float* query, int32_t query_offset, float* partial_sums) {
    (kNeonOrders.*Builder)(codebook, subspace, subvector_length, cluster_count, query, query_offset, partial_sums);
    if (row_has_nan(partial_sums, subspace, cluster_count))
        (kScalarTable.*Builder)(codebook, subspace, subvector_length, cluster_count, query, query_offset,
                                partial_sums);
}

// The best value never is NaN (NaN never wins over the starting infinity): only the row is checked.
template <PartialSumsBestBuilder PathTable::*Builder>
void partial_sums_best(const float* codebook, int32_t subspace, int32_t subvector_length, int32_t cluster_count,
                       const float* query, int32_t query_offset, float* partial_sums, float* best_partials) {
    (kNeonOrders.*Builder)(codebook, subspace, subvector_length, cluster_count, query, query_offset, partial_sums,
                           best_partials);
    if (row_has_nan(partial_sums, subspace, cluster_count))
        (kScalarTable.*Builder)(codebook, subspace, subvector_length, cluster_count, query, query_offset,
                                partial_sums, best_partials);
}

float assemble_and_sum(const float* partial_sums, int32_t cluster_count, const uint8_t* codes, int32_t codes_offset,
                       int32_t subspace_count) {
    const float r = kNeonOrders.assemble_and_sum_f32_512(partial_sums, cluster_count, codes, codes_offset,
                                                         subspace_count);
    return is_nan(r) ? kScalarTable.assemble_and_sum_f32_512(partial_sums, cluster_count, codes, codes_offset,
                                                             subspace_count)
                     : r;
}

float decoded_cosine(const uint8_t* codes, int32_t codes_offset, int32_t subspace_count, int32_t cluster_count,
                     const float* partial_sums, const float* partial_magnitudes, float query_magnitude_squared) {
    const float r = kNeonOrders.pq_decoded_cosine_similarity_f32_512(codes, codes_offset, subspace_count, cluster_count,
                                                                     partial_sums, partial_magnitudes,
                                                                     query_magnitude_squared);
    return is_nan(r) ? kScalarTable.pq_decoded_cosine_similarity_f32_512(codes, codes_offset, subspace_count,
                                                                         cluster_count, partial_sums,
                                                                         partial_magnitudes, query_magnitude_squared)
                     : r;
}

template <BulkScore PathTable::*Scorer>
void bulk(const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* quantized_partials, float* scores,
          float delta, float base) {
    (kNeonOrders.*Scorer)(code_blocks, subspace_count, quantized_partials, scores, delta, base);
    if (any_nan(scores, 32)) (kScalarTable.*Scorer)(code_blocks, subspace_count, quantized_partials, scores, delta, base);
}

void bulk_cosine(const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* quantized_partials,
                 const uint16_t* quantized_magnitudes, float* scores, float delta, float base, float magnitude_delta,
                 float magnitude_base, float query_magnitude_squared) {
    kNeonOrders.bulk_quantized_shuffle_cosine_f32_512(code_blocks, subspace_count, quantized_partials,
                                                      quantized_magnitudes, scores, delta, base, magnitude_delta,
                                                      magnitude_base, query_magnitude_squared);
    if (any_nan(scores, 32))
        kScalarTable.bulk_quantized_shuffle_cosine_f32_512(code_blocks, subspace_count, quantized_partials,
                                                           quantized_magnitudes, scores, delta, base, magnitude_delta,
                                                           magnitude_base, query_magnitude_squared);
}

}  // namespace

constexpr PathTable kNeonTable = {
    OSTREL_EXT_PATH_NEON,
    "neon",
    {dot_product_f32<0>, dot_product_f32<1>, dot_product_f32<2>, dot_product_f32<3>},
    {euclidean_f32<0>, euclidean_f32<1>, euclidean_f32<2>, euclidean_f32<3>},
    partial_sums<&PathTable::calculate_partial_sums_dot_f32_512>,
    partial_sums<&PathTable::calculate_partial_sums_euclidean_f32_512>,
    partial_sums_best<&PathTable::calculate_partial_sums_best_dot_f32_512>,
    partial_sums_best<&PathTable::calculate_partial_sums_best_euclidean_f32_512>,
    assemble_and_sum,
    decoded_cosine,
    bulk<&PathTable::bulk_quantized_shuffle_dot_f32_512>,
    bulk<&PathTable::bulk_quantized_shuffle_euclidean_f32_512>,
    bulk_cosine,
};

}  // namespace ostrel_simd::ext
