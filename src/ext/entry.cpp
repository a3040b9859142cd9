// The exported entry points: baseline x86-64, each a call through the table chosen at load.
#include <cmath>
#include <limits>

#include "ext/order_dense.h"
#include "ext/path_table.h"
#include "ostrel_simd_ext.h"

using ostrel_simd::ext::active_table;

extern "C" {

int32_t ostrel_ext_path(void) { return active_table->path; }

const char* ostrel_ext_path_name(void) { return active_table->name; }

float ostrel_dot_product_f32(int32_t preferred_width, const float* a, int32_t a_offset, const float* b,
                             int32_t b_offset, int32_t length) {
    const int32_t k = ostrel_simd::ext::dispatch_width_index(preferred_width, length);
    return active_table->dot_product_f32[k](a, a_offset, b, b_offset, length);
}

float ostrel_euclidean_f32(int32_t preferred_width, const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                           int32_t length) {
    const int32_t k = ostrel_simd::ext::dispatch_width_index(preferred_width, length);
    return active_table->euclidean_f32[k](a, a_offset, b, b_offset, length);
}

float ostrel_dot_product_f32_width(int32_t width, const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                   int32_t length) {
    const int32_t k = ostrel_simd::ext::dense_width_index(width);
    if (k < 0) return std::numeric_limits<float>::quiet_NaN();
    return active_table->dot_product_f32[k](a, a_offset, b, b_offset, length);
}

float ostrel_euclidean_f32_width(int32_t width, const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                 int32_t length) {
    const int32_t k = ostrel_simd::ext::dense_width_index(width);
    if (k < 0) return std::numeric_limits<float>::quiet_NaN();
    return active_table->euclidean_f32[k](a, a_offset, b, b_offset, length);
}

void ostrel_calculate_partial_sums_dot_f32_512(const float* codebook, int32_t subspace, int32_t subvector_length,
                                               int32_t cluster_count, const float* query, int32_t query_offset,
                                               float* partial_sums) {
    active_table->calculate_partial_sums_dot_f32_512(codebook, subspace, subvector_length, cluster_count, query,
                                                     query_offset, partial_sums);
}

void ostrel_calculate_partial_sums_euclidean_f32_512(const float* codebook, int32_t subspace, int32_t subvector_length,
                                                     int32_t cluster_count, const float* query, int32_t query_offset,
                                                     float* partial_sums) {
    active_table->calculate_partial_sums_euclidean_f32_512(codebook, subspace, subvector_length, cluster_count, query,
                                                           query_offset, partial_sums);
}

void ostrel_calculate_partial_sums_best_dot_f32_512(const float* codebook, int32_t subspace, int32_t subvector_length,
                                                    int32_t cluster_count, const float* query, int32_t query_offset,
                                                    float* partial_sums, float* best_partials) {
    active_table->calculate_partial_sums_best_dot_f32_512(codebook, subspace, subvector_length, cluster_count, query,
                                                          query_offset, partial_sums, best_partials);
}

void ostrel_calculate_partial_sums_best_euclidean_f32_512(const float* codebook, int32_t subspace,
                                                          int32_t subvector_length, int32_t cluster_count,
                                                          const float* query, int32_t query_offset, float* partial_sums,
                                                          float* best_partials) {
    active_table->calculate_partial_sums_best_euclidean_f32_512(codebook, subspace, subvector_length, cluster_count,
                                                                query, query_offset, partial_sums, best_partials);
}

float ostrel_assemble_and_sum_f32_512(const float* partial_sums, int32_t cluster_count, const uint8_t* codes,
                                      int32_t codes_offset, int32_t subspace_count) {
    return active_table->assemble_and_sum_f32_512(partial_sums, cluster_count, codes, codes_offset, subspace_count);
}

float ostrel_pq_decoded_cosine_similarity_f32_512(const uint8_t* codes, int32_t codes_offset, int32_t subspace_count,
                                                  int32_t cluster_count, const float* partial_sums,
                                                  const float* partial_magnitudes, float query_magnitude_squared) {
    return active_table->pq_decoded_cosine_similarity_f32_512(
        codes, codes_offset, subspace_count, cluster_count, partial_sums, partial_magnitudes, query_magnitude_squared);
}

void ostrel_bulk_quantized_shuffle_dot_f32_512(const uint8_t* code_blocks, int32_t subspace_count,
                                               const uint16_t* quantized_partials, float* scores, float delta,
                                               float base) {
    active_table->bulk_quantized_shuffle_dot_f32_512(code_blocks, subspace_count, quantized_partials, scores, delta,
                                                     base);
}

void ostrel_bulk_quantized_shuffle_euclidean_f32_512(const uint8_t* code_blocks, int32_t subspace_count,
                                                     const uint16_t* quantized_partials, float* scores, float delta,
                                                     float base) {
    active_table->bulk_quantized_shuffle_euclidean_f32_512(code_blocks, subspace_count, quantized_partials, scores,
                                                           delta, base);
}

void ostrel_bulk_quantized_shuffle_cosine_f32_512(const uint8_t* code_blocks, int32_t subspace_count,
                                                  const uint16_t* quantized_partials,
                                                  const uint16_t* quantized_magnitudes, float* scores, float delta,
                                                  float base, float magnitude_delta, float magnitude_base,
                                                  float query_magnitude_squared) {
    active_table->bulk_quantized_shuffle_cosine_f32_512(code_blocks, subspace_count, quantized_partials,
                                                        quantized_magnitudes, scores, delta, base, magnitude_delta,
                                                        magnitude_base, query_magnitude_squared);
}

}  // extern "C"
