/*
 * ostrel_simd_ext: the bits of libostrel_simd on every CPU, and many scores per call.
 *
 * Every function returns exactly the bits of the libostrel_simd function it names (zero signs and NaN
 * payloads included), whichever path runs it. One case has no fixed bits, in the core either: when two
 * different NaN payloads meet in one add or multiply, which survives is the compiled code's operand
 * order (it differs between the core's own functions and builds); every path then returns a NaN, with
 * one of the payloads. A single NaN payload reaches the result unchanged (quieted) on every path.
 * The paths:
 *   avx512  the core library's own instruction sequences (AVX-512 F, DQ, CD, BW, VL and OS state);
 *   avx2    AVX2 + FMA3 + OS support for the 256-bit state: the 16 lanes of a 512-bit order live in two
 *           256-bit registers with the same lane assignment and the same halving tree;
 *   scalar  baseline x86-64 only: each fused step through the C library's correctly rounded fmaf.
 * The path is chosen once when the library loads, before any call can run, from CPUID and XGETBV;
 * the environment variable OSTREL_SIMD_EXT_PATH (scalar, avx2, avx512), read once at load, lowers the
 * choice. A value the CPU cannot run, or an unknown value, leaves the best supported path.
 *
 * The "_512" in a name says whose bits a function gives, not which registers it uses: every function
 * here runs on every path. Unlike the core library, the ext functions call each other directly: a host's
 * definition of a core or ext symbol does not replace the one used inside this library.
 *
 * Parameters have the meaning of the core function of the same name (see ostrel_simd.h), including the
 * unusual inputs the core allows (lengths <= 0, negative offsets, codes >= 128, counts <= 0, NaN, inf,
 * subnormals). Nothing is validated; the caller keeps every pointer, offset, stride and count within its
 * buffers. The functions keep no state, start no threads and may run on any number of threads at once.
 *
 * Many-per-call functions: each output equals, bit for bit, the single call named in its comment. Counts
 * <= 0 write nothing. Strides count elements (floats or bytes) and are 64-bit. Outputs must not overlap
 * any input.
 *
 * This header needs only <stdint.h>; it compiles as C99/C11 and as C++ without any SIMD flags.
 */
#ifndef OSTREL_SIMD_EXT_H
#define OSTREL_SIMD_EXT_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define OSTREL_SIMD_EXT_API __attribute__((visibility("default")))
#else
#define OSTREL_SIMD_EXT_API
#endif

/* Values of ostrel_ext_path(). */
#define OSTREL_EXT_PATH_SCALAR 0
#define OSTREL_EXT_PATH_AVX2 1
#define OSTREL_EXT_PATH_AVX512 2
#define OSTREL_EXT_PATH_NEON 3
/* avx512 with AVX-512 VNNI and VPOPCNTDQ (Ice Lake, Zen 4 and later): faster 8-bit and binary scores. */
#define OSTREL_EXT_PATH_AVX512VNNI 4

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Path in use --------------------------------------------------------------------------------- */

/* OSTREL_EXT_PATH_SCALAR, _AVX2, _AVX512, _AVX512VNNI or _NEON, fixed at load. */
OSTREL_SIMD_EXT_API int32_t ostrel_ext_path(void);
/* "scalar", "avx2", "avx512", "avx512vnni" or "neon": a static string. */
OSTREL_SIMD_EXT_API const char* ostrel_ext_path_name(void);

/* ---- Dense kernels: the bits of dot_product_f32 / euclidean_f32 and their kernels ----------------- */

/* The dispatchers' rule: length 2 -> the 64 order; length <= 7 -> 128; preferred_width == 512 and
 * length >= 16 -> 512; otherwise 256. */
OSTREL_SIMD_EXT_API float ostrel_dot_product_f32(int32_t preferred_width, const float* a, int32_t a_offset,
                                                 const float* b, int32_t b_offset, int32_t length);
OSTREL_SIMD_EXT_API float ostrel_euclidean_f32(int32_t preferred_width, const float* a, int32_t a_offset,
                                               const float* b, int32_t b_offset, int32_t length);
/* width 64, 128, 256 or 512: the bits of dot_product_f32_<width> / euclidean_f32_<width> (width 64 reads
 * exactly two floats and ignores length). Any other width returns NaN and reads nothing. */
OSTREL_SIMD_EXT_API float ostrel_dot_product_f32_width(int32_t width, const float* a, int32_t a_offset,
                                                       const float* b, int32_t b_offset, int32_t length);
OSTREL_SIMD_EXT_API float ostrel_euclidean_f32_width(int32_t width, const float* a, int32_t a_offset,
                                                     const float* b, int32_t b_offset, int32_t length);

/* ---- Partial-sum table rows: the bits of calculate_partial_sums_*_f32_512 ------------------------- */

OSTREL_SIMD_EXT_API void ostrel_calculate_partial_sums_dot_f32_512(const float* codebook, int32_t subspace,
                                                                   int32_t subvector_length, int32_t cluster_count,
                                                                   const float* query, int32_t query_offset,
                                                                   float* partial_sums);
OSTREL_SIMD_EXT_API void ostrel_calculate_partial_sums_euclidean_f32_512(const float* codebook, int32_t subspace,
                                                                         int32_t subvector_length,
                                                                         int32_t cluster_count, const float* query,
                                                                         int32_t query_offset, float* partial_sums);
OSTREL_SIMD_EXT_API void ostrel_calculate_partial_sums_best_dot_f32_512(const float* codebook, int32_t subspace,
                                                                        int32_t subvector_length,
                                                                        int32_t cluster_count, const float* query,
                                                                        int32_t query_offset, float* partial_sums,
                                                                        float* best_partials);
OSTREL_SIMD_EXT_API void ostrel_calculate_partial_sums_best_euclidean_f32_512(
    const float* codebook, int32_t subspace, int32_t subvector_length, int32_t cluster_count, const float* query,
    int32_t query_offset, float* partial_sums, float* best_partials);

/* ---- Code assembly and decoded cosine: the bits of the core functions of the same name ------------ */

OSTREL_SIMD_EXT_API float ostrel_assemble_and_sum_f32_512(const float* partial_sums, int32_t cluster_count,
                                                          const uint8_t* codes, int32_t codes_offset,
                                                          int32_t subspace_count);
OSTREL_SIMD_EXT_API float ostrel_pq_decoded_cosine_similarity_f32_512(const uint8_t* codes, int32_t codes_offset,
                                                                      int32_t subspace_count,
                                                                      int32_t cluster_count,
                                                                      const float* partial_sums,
                                                                      const float* partial_magnitudes,
                                                                      float query_magnitude_squared);

/* ---- 32-neighbour bulk scoring: the bits of bulk_quantized_shuffle_*_f32_512 ---------------------- */

OSTREL_SIMD_EXT_API void ostrel_bulk_quantized_shuffle_dot_f32_512(const uint8_t* code_blocks, int32_t subspace_count,
                                                                   const uint16_t* quantized_partials, float* scores,
                                                                   float delta, float base);
OSTREL_SIMD_EXT_API void ostrel_bulk_quantized_shuffle_euclidean_f32_512(const uint8_t* code_blocks,
                                                                         int32_t subspace_count,
                                                                         const uint16_t* quantized_partials,
                                                                         float* scores, float delta, float base);
OSTREL_SIMD_EXT_API void ostrel_bulk_quantized_shuffle_cosine_f32_512(
    const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* quantized_partials,
    const uint16_t* quantized_magnitudes, float* scores, float delta, float base, float magnitude_delta,
    float magnitude_base, float query_magnitude_squared);

/* ---- Many scores per call ------------------------------------------------------------------------- */

/* out[i * out_stride + j] = ostrel_dot_product_f32(preferred_width, queries + i * query_stride, 0,
 *                                                  rows + j * row_stride, 0, length)
 * for i < query_count, j < row_count. */
OSTREL_SIMD_EXT_API void ostrel_dot_product_f32_many(int32_t preferred_width, const float* queries,
                                                     int64_t query_stride, int64_t query_count, const float* rows,
                                                     int64_t row_stride, int64_t row_count, int32_t length,
                                                     float* out, int64_t out_stride);
/* The same with ostrel_euclidean_f32. */
OSTREL_SIMD_EXT_API void ostrel_euclidean_f32_many(int32_t preferred_width, const float* queries,
                                                   int64_t query_stride, int64_t query_count, const float* rows,
                                                   int64_t row_stride, int64_t row_count, int32_t length, float* out,
                                                   int64_t out_stride);

/* Rerank by ids: out[k] = ostrel_dot_product_f32(preferred_width, query, 0, rows + ids[k] * row_stride, 0,
 * length) for k < id_count; ids may repeat and come in any order. */
OSTREL_SIMD_EXT_API void ostrel_dot_product_f32_ids(int32_t preferred_width, const float* query, const float* rows,
                                                    int64_t row_stride, const int64_t* ids, int64_t id_count,
                                                    int32_t length, float* out);
/* The same with ostrel_euclidean_f32. */
OSTREL_SIMD_EXT_API void ostrel_euclidean_f32_ids(int32_t preferred_width, const float* query, const float* rows,
                                                  int64_t row_stride, const int64_t* ids, int64_t id_count,
                                                  int32_t length, float* out);

/* out[k] = ostrel_assemble_and_sum_f32_512(partial_sums, cluster_count, codes + k * code_stride, 0,
 *                                          subspace_count) for k < count. */
OSTREL_SIMD_EXT_API void ostrel_assemble_and_sum_f32_512_many(const float* partial_sums, int32_t cluster_count,
                                                              const uint8_t* codes, int64_t code_stride,
                                                              int64_t count, int32_t subspace_count, float* out);
/* out[k] = ostrel_pq_decoded_cosine_similarity_f32_512(codes + k * code_stride, 0, subspace_count,
 *          cluster_count, partial_sums, partial_magnitudes, query_magnitude_squared) for k < count. */
OSTREL_SIMD_EXT_API void ostrel_pq_decoded_cosine_similarity_f32_512_many(
    const uint8_t* codes, int64_t code_stride, int64_t count, int32_t subspace_count, int32_t cluster_count,
    const float* partial_sums, const float* partial_magnitudes, float query_magnitude_squared, float* out);

/* The whole table: for m < subspace_count, row m (and best[m] when best is not NULL) exactly as
 * ostrel_calculate_partial_sums_{dot,best_dot}_f32_512(codebooks[m], m, subvector_length, cluster_count,
 * query, m * subvector_length, partial_sums[, best]). */
OSTREL_SIMD_EXT_API void ostrel_partial_sums_dot_table_f32_512(const float* const* codebooks, int32_t subspace_count,
                                                               int32_t subvector_length, int32_t cluster_count,
                                                               const float* query, float* partial_sums, float* best);
/* The same with the Euclidean builders (best[m] = the row's smallest entry). */
OSTREL_SIMD_EXT_API void ostrel_partial_sums_euclidean_table_f32_512(const float* const* codebooks,
                                                                     int32_t subspace_count, int32_t subvector_length,
                                                                     int32_t cluster_count, const float* query,
                                                                     float* partial_sums, float* best);

/* Block b < block_count (32 neighbours): codes at code_blocks + b * block_stride (bytes), scores at
 * scores + 32 * b, as one ostrel_bulk_quantized_shuffle_*_f32_512 call each. */
OSTREL_SIMD_EXT_API void ostrel_bulk_quantized_shuffle_dot_f32_512_many(const uint8_t* code_blocks,
                                                                        int64_t block_stride, int64_t block_count,
                                                                        int32_t subspace_count,
                                                                        const uint16_t* quantized_partials,
                                                                        float* scores, float delta, float base);
OSTREL_SIMD_EXT_API void ostrel_bulk_quantized_shuffle_euclidean_f32_512_many(const uint8_t* code_blocks,
                                                                              int64_t block_stride,
                                                                              int64_t block_count,
                                                                              int32_t subspace_count,
                                                                              const uint16_t* quantized_partials,
                                                                              float* scores, float delta, float base);
OSTREL_SIMD_EXT_API void ostrel_bulk_quantized_shuffle_cosine_f32_512_many(
    const uint8_t* code_blocks, int64_t block_stride, int64_t block_count, int32_t subspace_count,
    const uint16_t* quantized_partials, const uint16_t* quantized_magnitudes, float* scores, float delta, float base,
    float magnitude_delta, float magnitude_base, float query_magnitude_squared);

/* ---- Half, bfloat16, 8-bit and binary elements --------------------------------------------------- */

/* f16 (IEEE binary16) and bf16 (the upper 16 bits of a float32) elements are uint16_t bit patterns. Each
 * element is widened exactly to float32 (an f16 NaN keeps its payload, quieted; a bf16 pattern is placed
 * in the upper half of a float32) and the float32 function's order is applied, width rule included:
 *   ostrel_dot_product_f16(w, a, ao, b, bo, n) == ostrel_dot_product_f32(w, A, 0, B, 0, n)
 * with A[k] = widen(a[ao + k]), B[k] = widen(b[bo + k]), bit for bit on every path (the same NaN rule;
 * length <= 0 gives the float32 function's result, +0.0). Offsets and strides count elements. */
OSTREL_SIMD_EXT_API float ostrel_dot_product_f16(int32_t preferred_width, const uint16_t* a, int32_t a_offset,
                                                 const uint16_t* b, int32_t b_offset, int32_t length);
OSTREL_SIMD_EXT_API float ostrel_euclidean_f16(int32_t preferred_width, const uint16_t* a, int32_t a_offset,
                                               const uint16_t* b, int32_t b_offset, int32_t length);
OSTREL_SIMD_EXT_API float ostrel_dot_product_bf16(int32_t preferred_width, const uint16_t* a, int32_t a_offset,
                                                  const uint16_t* b, int32_t b_offset, int32_t length);
OSTREL_SIMD_EXT_API float ostrel_euclidean_bf16(int32_t preferred_width, const uint16_t* a, int32_t a_offset,
                                                const uint16_t* b, int32_t b_offset, int32_t length);

/* Float32 queries against f16 / bf16 rows: out[i * out_stride + j] = ostrel_dot_product_f32(preferred_width,
 * queries + i * query_stride, 0, R_j, 0, length) with R_j the widened row rows + j * row_stride, for
 * i < query_count, j < row_count (the _ids forms: rows + ids[k] * row_stride, out[k]). */
OSTREL_SIMD_EXT_API void ostrel_dot_product_f16_many(int32_t preferred_width, const float* queries,
                                                     int64_t query_stride, int64_t query_count, const uint16_t* rows,
                                                     int64_t row_stride, int64_t row_count, int32_t length,
                                                     float* out, int64_t out_stride);
OSTREL_SIMD_EXT_API void ostrel_euclidean_f16_many(int32_t preferred_width, const float* queries,
                                                   int64_t query_stride, int64_t query_count, const uint16_t* rows,
                                                   int64_t row_stride, int64_t row_count, int32_t length, float* out,
                                                   int64_t out_stride);
OSTREL_SIMD_EXT_API void ostrel_dot_product_bf16_many(int32_t preferred_width, const float* queries,
                                                      int64_t query_stride, int64_t query_count,
                                                      const uint16_t* rows, int64_t row_stride, int64_t row_count,
                                                      int32_t length, float* out, int64_t out_stride);
OSTREL_SIMD_EXT_API void ostrel_euclidean_bf16_many(int32_t preferred_width, const float* queries,
                                                    int64_t query_stride, int64_t query_count, const uint16_t* rows,
                                                    int64_t row_stride, int64_t row_count, int32_t length, float* out,
                                                    int64_t out_stride);
OSTREL_SIMD_EXT_API void ostrel_dot_product_f16_ids(int32_t preferred_width, const float* query, const uint16_t* rows,
                                                    int64_t row_stride, const int64_t* ids, int64_t id_count,
                                                    int32_t length, float* out);
OSTREL_SIMD_EXT_API void ostrel_euclidean_f16_ids(int32_t preferred_width, const float* query, const uint16_t* rows,
                                                  int64_t row_stride, const int64_t* ids, int64_t id_count,
                                                  int32_t length, float* out);
OSTREL_SIMD_EXT_API void ostrel_dot_product_bf16_ids(int32_t preferred_width, const float* query,
                                                     const uint16_t* rows, int64_t row_stride, const int64_t* ids,
                                                     int64_t id_count, int32_t length, float* out);
OSTREL_SIMD_EXT_API void ostrel_euclidean_bf16_ids(int32_t preferred_width, const float* query, const uint16_t* rows,
                                                   int64_t row_stride, const int64_t* ids, int64_t id_count,
                                                   int32_t length, float* out);

/* 8-bit elements: the exact sum of a[k] * b[k] (dot) or (a[k] - b[k])^2 (euclidean) for k < length, as
 * int64_t, for every length (no overflow: every |term| <= 255^2); length <= 0 gives 0. The many and ids
 * forms follow the float32 ones (queries of the same type; strides in elements, out in int64_t). */
OSTREL_SIMD_EXT_API int64_t ostrel_dot_product_i8(const int8_t* a, int32_t a_offset, const int8_t* b,
                                                  int32_t b_offset, int32_t length);
OSTREL_SIMD_EXT_API int64_t ostrel_euclidean_i8(const int8_t* a, int32_t a_offset, const int8_t* b,
                                                int32_t b_offset, int32_t length);
OSTREL_SIMD_EXT_API int64_t ostrel_dot_product_u8(const uint8_t* a, int32_t a_offset, const uint8_t* b,
                                                  int32_t b_offset, int32_t length);
OSTREL_SIMD_EXT_API int64_t ostrel_euclidean_u8(const uint8_t* a, int32_t a_offset, const uint8_t* b,
                                                int32_t b_offset, int32_t length);
OSTREL_SIMD_EXT_API void ostrel_dot_product_i8_many(const int8_t* queries, int64_t query_stride, int64_t query_count,
                                                    const int8_t* rows, int64_t row_stride, int64_t row_count,
                                                    int32_t length, int64_t* out, int64_t out_stride);
OSTREL_SIMD_EXT_API void ostrel_euclidean_i8_many(const int8_t* queries, int64_t query_stride, int64_t query_count,
                                                  const int8_t* rows, int64_t row_stride, int64_t row_count,
                                                  int32_t length, int64_t* out, int64_t out_stride);
OSTREL_SIMD_EXT_API void ostrel_dot_product_u8_many(const uint8_t* queries, int64_t query_stride,
                                                    int64_t query_count, const uint8_t* rows, int64_t row_stride,
                                                    int64_t row_count, int32_t length, int64_t* out,
                                                    int64_t out_stride);
OSTREL_SIMD_EXT_API void ostrel_euclidean_u8_many(const uint8_t* queries, int64_t query_stride, int64_t query_count,
                                                  const uint8_t* rows, int64_t row_stride, int64_t row_count,
                                                  int32_t length, int64_t* out, int64_t out_stride);
OSTREL_SIMD_EXT_API void ostrel_dot_product_i8_ids(const int8_t* query, const int8_t* rows, int64_t row_stride,
                                                   const int64_t* ids, int64_t id_count, int32_t length,
                                                   int64_t* out);
OSTREL_SIMD_EXT_API void ostrel_euclidean_i8_ids(const int8_t* query, const int8_t* rows, int64_t row_stride,
                                                 const int64_t* ids, int64_t id_count, int32_t length, int64_t* out);
OSTREL_SIMD_EXT_API void ostrel_dot_product_u8_ids(const uint8_t* query, const uint8_t* rows, int64_t row_stride,
                                                   const int64_t* ids, int64_t id_count, int32_t length,
                                                   int64_t* out);
OSTREL_SIMD_EXT_API void ostrel_euclidean_u8_ids(const uint8_t* query, const uint8_t* rows, int64_t row_stride,
                                                 const int64_t* ids, int64_t id_count, int32_t length, int64_t* out);

/* Binary vectors of `bits` bits packed into (bits + 7) / 8 bytes, bit k in bit 7 - k % 8 of byte k / 8
 * (numpy's packbits order): the number of bits k < bits where a and b differ; the bits past `bits` in the
 * last byte are ignored; bits <= 0 gives 0. Offsets and strides count bytes. */
OSTREL_SIMD_EXT_API uint64_t ostrel_hamming_b1(const uint8_t* a, int32_t a_offset, const uint8_t* b,
                                               int32_t b_offset, int32_t bits);
OSTREL_SIMD_EXT_API void ostrel_hamming_b1_many(const uint8_t* queries, int64_t query_stride, int64_t query_count,
                                                const uint8_t* rows, int64_t row_stride, int64_t row_count,
                                                int32_t bits, uint64_t* out, int64_t out_stride);
OSTREL_SIMD_EXT_API void ostrel_hamming_b1_ids(const uint8_t* query, const uint8_t* rows, int64_t row_stride,
                                               const int64_t* ids, int64_t id_count, int32_t bits, uint64_t* out);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_SIMD_EXT_H */
