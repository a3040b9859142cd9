// The table of one path: every ext entry point calls through the table of the path chosen at load.
// Layout (stable; new entries are appended at the end):
//   path, name                          OSTREL_EXT_PATH_* value and its name
//   dot_product_f32[k], euclidean_f32[k] the kernels of width kDenseWidths[k] (64, 128, 256, 512);
//                                       width 64 ignores length
//   partial-sum builders, code assembly, decoded cosine, bulk scorers: the core's signatures
// One table per path is built at compile time in that path's own translation unit (path_*.cpp),
// where every function in it is compiled for that path's instruction set only.
// Adding an entry: a field at the end of PathTable, its value in path_table_of.h (an order template
// instantiated for the Path, so every path gets its own copy), and an exported function in entry.cpp
// that calls through active_table. A new path (another architecture) supplies a backend with the
// interface of lanes16_avx512.h, one path_*.cpp, and its place in select.cpp's choice.
#pragma once

#include <cstdint>

namespace ostrel_simd::ext {

using DenseKernel = float (*)(const float* a, int32_t a_offset, const float* b, int32_t b_offset, int32_t length);
using PartialSumsBuilder = void (*)(const float* codebook, int32_t subspace, int32_t subvector_length,
                                    int32_t cluster_count, const float* query, int32_t query_offset,
                                    float* partial_sums);
using PartialSumsBestBuilder = void (*)(const float* codebook, int32_t subspace, int32_t subvector_length,
                                        int32_t cluster_count, const float* query, int32_t query_offset,
                                        float* partial_sums, float* best_partials);
using AssembleAndSum = float (*)(const float* partial_sums, int32_t cluster_count, const uint8_t* codes,
                                 int32_t codes_offset, int32_t subspace_count);
using DecodedCosine = float (*)(const uint8_t* codes, int32_t codes_offset, int32_t subspace_count,
                                int32_t cluster_count, const float* partial_sums, const float* partial_magnitudes,
                                float query_magnitude_squared);
using BulkScore = void (*)(const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* quantized_partials,
                           float* scores, float delta, float base);
using BulkCosine = void (*)(const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* quantized_partials,
                            const uint16_t* quantized_magnitudes, float* scores, float delta, float base,
                            float magnitude_delta, float magnitude_base, float query_magnitude_squared);

using DenseMany = void (*)(int32_t preferred_width, const float* queries, int64_t query_stride, int64_t query_count,
                           const float* rows, int64_t row_stride, int64_t row_count, int32_t length, float* out,
                           int64_t out_stride);
using DenseIds = void (*)(int32_t preferred_width, const float* query, const float* rows, int64_t row_stride,
                          const int64_t* ids, int64_t id_count, int32_t length, float* out);
using AssembleMany = void (*)(const float* partial_sums, int32_t cluster_count, const uint8_t* codes,
                              int64_t code_stride, int64_t count, int32_t subspace_count, float* out);
using DecodedCosineMany = void (*)(const uint8_t* codes, int64_t code_stride, int64_t count, int32_t subspace_count,
                                   int32_t cluster_count, const float* partial_sums, const float* partial_magnitudes,
                                   float query_magnitude_squared, float* out);
using PartialSumsTable = void (*)(const float* const* codebooks, int32_t subspace_count, int32_t subvector_length,
                                  int32_t cluster_count, const float* query, float* partial_sums, float* best);

// f16 / bf16 elements as uint16_t bit patterns; the many forms take float32 queries.
using WidenedDense = float (*)(int32_t preferred_width, const uint16_t* a, int32_t a_offset, const uint16_t* b,
                               int32_t b_offset, int32_t length);
using WidenedMany = void (*)(int32_t preferred_width, const float* queries, int64_t query_stride, int64_t query_count,
                             const uint16_t* rows, int64_t row_stride, int64_t row_count, int32_t length, float* out,
                             int64_t out_stride);
using WidenedIds = void (*)(int32_t preferred_width, const float* query, const uint16_t* rows, int64_t row_stride,
                            const int64_t* ids, int64_t id_count, int32_t length, float* out);
template <class E>
using ExactSingle = int64_t (*)(const E* a, int32_t a_offset, const E* b, int32_t b_offset, int32_t length);
template <class E>
using ExactMany = void (*)(const E* queries, int64_t query_stride, int64_t query_count, const E* rows,
                           int64_t row_stride, int64_t row_count, int32_t length, int64_t* out, int64_t out_stride);
template <class E>
using ExactIds = void (*)(const E* query, const E* rows, int64_t row_stride, const int64_t* ids, int64_t id_count,
                          int32_t length, int64_t* out);
using HammingSingle = uint64_t (*)(const uint8_t* a, int32_t a_offset, const uint8_t* b, int32_t b_offset,
                                   int32_t bits);
using HammingMany = void (*)(const uint8_t* queries, int64_t query_stride, int64_t query_count, const uint8_t* rows,
                             int64_t row_stride, int64_t row_count, int32_t bits, uint64_t* out, int64_t out_stride);
using HammingIds = void (*)(const uint8_t* query, const uint8_t* rows, int64_t row_stride, const int64_t* ids,
                            int64_t id_count, int32_t bits, uint64_t* out);

struct PathTable {
    int32_t path;
    const char* name;
    DenseKernel dot_product_f32[4];
    DenseKernel euclidean_f32[4];
    PartialSumsBuilder calculate_partial_sums_dot_f32_512;
    PartialSumsBuilder calculate_partial_sums_euclidean_f32_512;
    PartialSumsBestBuilder calculate_partial_sums_best_dot_f32_512;
    PartialSumsBestBuilder calculate_partial_sums_best_euclidean_f32_512;
    AssembleAndSum assemble_and_sum_f32_512;
    DecodedCosine pq_decoded_cosine_similarity_f32_512;
    BulkScore bulk_quantized_shuffle_dot_f32_512;
    BulkScore bulk_quantized_shuffle_euclidean_f32_512;
    BulkCosine bulk_quantized_shuffle_cosine_f32_512;
    // Many scores per call (the bulk _many functions loop over the single bulk entries above).
    DenseMany dot_product_f32_many;
    DenseMany euclidean_f32_many;
    DenseIds dot_product_f32_ids;
    DenseIds euclidean_f32_ids;
    AssembleMany assemble_and_sum_f32_512_many;
    DecodedCosineMany pq_decoded_cosine_similarity_f32_512_many;
    PartialSumsTable partial_sums_dot_table_f32_512;
    PartialSumsTable partial_sums_euclidean_table_f32_512;
    // Half, bfloat16, 8-bit and binary elements.
    WidenedDense dot_product_f16, euclidean_f16, dot_product_bf16, euclidean_bf16;
    WidenedMany dot_product_f16_many, euclidean_f16_many, dot_product_bf16_many, euclidean_bf16_many;
    WidenedIds dot_product_f16_ids, euclidean_f16_ids, dot_product_bf16_ids, euclidean_bf16_ids;
    ExactSingle<int8_t> dot_product_i8, euclidean_i8;
    ExactSingle<uint8_t> dot_product_u8, euclidean_u8;
    ExactMany<int8_t> dot_product_i8_many, euclidean_i8_many;
    ExactMany<uint8_t> dot_product_u8_many, euclidean_u8_many;
    ExactIds<int8_t> dot_product_i8_ids, euclidean_i8_ids;
    ExactIds<uint8_t> dot_product_u8_ids, euclidean_u8_ids;
    HammingSingle hamming_b1;
    HammingMany hamming_b1_many;
    HammingIds hamming_b1_ids;
};

// Defined in path_scalar.cpp, path_avx2.cpp, path_avx512.cpp.
extern const PathTable kScalarTable;
extern const PathTable kAvx2Table;
extern const PathTable kAvx512Table;
// Defined in path_neon.cpp, in aarch64 builds only.
extern const PathTable kNeonTable;

// The table in use: the scalar one until the load-time choice (select.cpp) replaces it.
extern const PathTable* active_table;

}  // namespace ostrel_simd::ext
