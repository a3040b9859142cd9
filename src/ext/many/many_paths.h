// The many-per-call functions of each path, with the public header's signatures. Defined in
// many_<path>.cpp from the shared order templates; the path table points at them.
#pragma once

#include <cstdint>

// Gives the three builds of the many-per-call functions one shared list of signatures, expanded
// once in each path's namespace, so the same names can be linked side by side and chosen by
// namespace. Each path's source file includes these declarations before it opens its own
// namespace. A parameter list changed only in a definition would count as a new overload there,
// leaving the declared function undefined until the linker needs it, so change both together. The
// last declaration brings its own semicolon, which is why the uses below have none.
#define OSTREL_MANY_DECLARE_PATH_FUNCTIONS                                                                            \
    void dot_product_f32_many(int32_t preferred_width, const float* queries, int64_t query_stride,                   \
                              int64_t query_count, const float* rows, int64_t row_stride, int64_t row_count,         \
                              int32_t length, float* out, int64_t out_stride);                                       \
    void euclidean_f32_many(int32_t preferred_width, const float* queries, int64_t query_stride, int64_t query_count, \
                            const float* rows, int64_t row_stride, int64_t row_count, int32_t length, float* out,    \
                            int64_t out_stride);                                                                     \
    void dot_product_f32_ids(int32_t preferred_width, const float* query, const float* rows, int64_t row_stride,     \
                             const int64_t* ids, int64_t id_count, int32_t length, float* out);                      \
    void euclidean_f32_ids(int32_t preferred_width, const float* query, const float* rows, int64_t row_stride,       \
                           const int64_t* ids, int64_t id_count, int32_t length, float* out);                        \
    void assemble_and_sum_f32_512_many(const float* partial_sums, int32_t cluster_count, const uint8_t* codes,        \
                                       int64_t code_stride, int64_t count, int32_t subspace_count, float* out);      \
    void pq_decoded_cosine_similarity_f32_512_many(const uint8_t* codes, int64_t code_stride, int64_t count,          \
                                                   int32_t subspace_count, int32_t cluster_count,                    \
                                                   const float* partial_sums, const float* partial_magnitudes,       \
                                                   float query_magnitude_squared, float* out);                       \
    void partial_sums_dot_table_f32_512(const float* const* codebooks, int32_t subspace_count,                       \
                                        int32_t subvector_length, int32_t cluster_count, const float* query,         \
                                        float* partial_sums, float* best);                                           \
    void partial_sums_euclidean_table_f32_512(const float* const* codebooks, int32_t subspace_count,                 \
                                              int32_t subvector_length, int32_t cluster_count, const float* query,   \
                                              float* partial_sums, float* best);

namespace ostrel_simd::ext::many_avx512 {
// The declarations carry no instruction-set attribute, so the compiler accepts a call from any
// code. The caller must already know that the CPU has AVX-512F, or the call can stop on an illegal
// instruction.
OSTREL_MANY_DECLARE_PATH_FUNCTIONS
}
namespace ostrel_simd::ext::many_avx2 {
// These need AVX and FMA3 at run time. Sixteen-lane accumulators are split over two ymm registers
// here, which changes the tile sizes but not the signatures.
OSTREL_MANY_DECLARE_PATH_FUNCTIONS
}
namespace ostrel_simd::ext::many_scalar {
// This set is built with an empty OSTREL_MANY_ISA, so it asks for no instruction set beyond the
// build's baseline.
OSTREL_MANY_DECLARE_PATH_FUNCTIONS
}

#undef OSTREL_MANY_DECLARE_PATH_FUNCTIONS
