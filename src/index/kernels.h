// The scoring functions the search program calls, one table per library (--library core|ext). Every
// entry has the signature and the meaning of the ext library's function of the same name; the core row
// loops over the core library's single calls exactly as that function's comment states, so both rows
// give the same bits (the core row needs AVX-512 for every entry but the dense ones at width 256).
#pragma once

#include <cstdint>
#include <string>

namespace ostrel_search {

enum class Library { core, ext };
const char* library_name(Library library);
bool parse_library(const std::string& text, Library* library);

struct KernelTable {
    Library library;
    // out[i * out_stride + j] = score(queries + i * query_stride, rows + j * row_stride)
    void (*dot_many)(int32_t preferred_width, const float* queries, int64_t query_stride, int64_t query_count,
                     const float* rows, int64_t row_stride, int64_t row_count, int32_t length, float* out,
                     int64_t out_stride);
    void (*euclidean_many)(int32_t preferred_width, const float* queries, int64_t query_stride, int64_t query_count,
                           const float* rows, int64_t row_stride, int64_t row_count, int32_t length, float* out,
                           int64_t out_stride);
    // out[k] = score(query, rows + ids[k] * row_stride)
    void (*dot_ids)(int32_t preferred_width, const float* query, const float* rows, int64_t row_stride,
                    const int64_t* ids, int64_t id_count, int32_t length, float* out);
    void (*euclidean_ids)(int32_t preferred_width, const float* query, const float* rows, int64_t row_stride,
                          const int64_t* ids, int64_t id_count, int32_t length, float* out);
    // Whole partial-sum tables: row m from codebooks[m] (and best[m] when best is not null).
    void (*dot_table)(const float* const* codebooks, int32_t subspace_count, int32_t subvector_length,
                      int32_t cluster_count, const float* query, float* partial_sums, float* best);
    void (*euclidean_table)(const float* const* codebooks, int32_t subspace_count, int32_t subvector_length,
                            int32_t cluster_count, const float* query, float* partial_sums, float* best);
    // out[k] = the table sum (or decoded cosine) of codes + k * code_stride
    void (*assemble_many)(const float* partial_sums, int32_t cluster_count, const uint8_t* codes, int64_t code_stride,
                          int64_t count, int32_t subspace_count, float* out);
    void (*decoded_cosine_many)(const uint8_t* codes, int64_t code_stride, int64_t count, int32_t subspace_count,
                                int32_t cluster_count, const float* partial_sums, const float* partial_magnitudes,
                                float query_magnitude_squared, float* out);
    // Blocks of 32 neighbours at code_blocks + b * block_stride, scores at scores + 32 * b.
    void (*bulk_dot_many)(const uint8_t* code_blocks, int64_t block_stride, int64_t block_count,
                          int32_t subspace_count, const uint16_t* quantized_partials, float* scores, float delta,
                          float base);
    void (*bulk_euclidean_many)(const uint8_t* code_blocks, int64_t block_stride, int64_t block_count,
                                int32_t subspace_count, const uint16_t* quantized_partials, float* scores,
                                float delta, float base);
    void (*bulk_cosine_many)(const uint8_t* code_blocks, int64_t block_stride, int64_t block_count,
                             int32_t subspace_count, const uint16_t* quantized_partials,
                             const uint16_t* quantized_magnitudes, float* scores, float delta, float base,
                             float magnitude_delta, float magnitude_base, float query_magnitude_squared);
};

// True when this build links the ext library (it is built beside the core unless configured out).
bool ext_available();

// The table of `library`; throws std::runtime_error for ext in a build without it.
const KernelTable& kernels(Library library);

// What runs the scores: "avx512" / "avx2" / "scalar" (ext: the library's path, OSTREL_SIMD_EXT_PATH
// included); for core "avx512" where check_compatibility() holds, otherwise "width256" (dense only).
std::string kernel_path_name(Library library);

// True when every entry of the table can run on this CPU (core: only with AVX-512; ext: always).
bool runs_every_path(Library library);

}  // namespace ostrel_search
