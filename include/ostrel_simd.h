/*
 * ostrel_simd: exact-order SIMD kernels for vector similarity scoring (x86-64 Linux).
 *
 * Every result is bit-exact: which steps are fused multiply-adds, which lane each element lands in and
 * the order of every reduction are fixed, so the same inputs give the same bits on every processor that
 * can run the function. Nothing here validates arguments, allocates, or reports errors; the caller owns
 * all memory and keeps every pointer, offset and count within its buffers.
 *
 * Slices: element k of (a, a_offset) is a[a_offset + k]; offsets may be negative; no alignment is needed.
 * Widths: a dense kernel's suffix names the register width it is written for (64 = the two-element
 * kernel), and a dense name without a width is a dispatcher. On the PQ and bulk functions _512 means
 * "needs check_compatibility()": the partial-sum builders are AVX code that call a dispatcher with
 * preferred width 512, so the kernel that runs has the width the dispatcher picks. Features needed per
 * function are listed with it; the library checks none of them except through check_compatibility().
 *
 * This header needs only <stdint.h> and <stdbool.h>; it compiles as C99/C11 and as C++ without any SIMD flags.
 */
#ifndef OSTREL_SIMD_H
#define OSTREL_SIMD_H

#include <stdbool.h>
#include <stdint.h>

#define OSTREL_SIMD_VERSION_MAJOR 0
#define OSTREL_SIMD_VERSION_MINOR 1
#define OSTREL_SIMD_VERSION_PATCH 0

#if defined(__GNUC__) || defined(__clang__)
#define OSTREL_SIMD_API __attribute__((visibility("default")))
#define OSTREL_SIMD_ALIGN64 __attribute__((aligned(64)))
#else
#define OSTREL_SIMD_API
#define OSTREL_SIMD_ALIGN64
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Processor check and load-time constants -------------------------------------------------- */

/* True when the CPU reports AVX-512 F, DQ, CD, BW and VL and the OS has enabled the 512-bit register
 * state; baseline x86-64 only, never faults, caches nothing. Every *_512 function needs a true answer. */
OSTREL_SIMD_API bool check_compatibility(void);

/* Load-time constructor (runs once per load); fills the four vectors below when the check is true,
 * otherwise leaves them zero. Calling it again stores the same bytes. */
OSTREL_SIMD_API void initialize_constants(void);

/* 64-byte objects, 64-byte aligned, zero until filled: lane k = k - 16; all 16; all 0x0040; all 0x0080. */
OSTREL_SIMD_API extern int32_t initialIndexRegister[16] OSTREL_SIMD_ALIGN64;
OSTREL_SIMD_API extern int32_t indexIncrement[16] OSTREL_SIMD_ALIGN64;
OSTREL_SIMD_API extern uint16_t maskSeventhBit[32] OSTREL_SIMD_ALIGN64;
OSTREL_SIMD_API extern uint16_t maskEighthBit[32] OSTREL_SIMD_ALIGN64;

/* ---- Dot product -------------------------------------------------------------------------------- */

/* Dispatcher, baseline code: length 2 -> _64; length <= 7 -> _128; preferred_width == 512 and
 * length >= 16 -> _512 (needs check_compatibility()); otherwise -> _256. Needs what the chosen kernel needs. */
OSTREL_SIMD_API float dot_product_f32(int32_t preferred_width, const float* a, int32_t a_offset,
                                      const float* b, int32_t b_offset, int32_t length);
/* AVX; reads exactly two floats of each slice; the two products are rounded separately, then added. */
OSTREL_SIMD_API float dot_product_f32_64(const float* a, int32_t a_offset, const float* b, int32_t b_offset);
/* AVX+FMA3; reads length floats of each slice (none when length <= 0, which gives +0.0). */
OSTREL_SIMD_API float dot_product_f32_128(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                          int32_t length);
/* AVX+FMA3; reads length floats of each slice. */
OSTREL_SIMD_API float dot_product_f32_256(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                          int32_t length);
/* AVX-512F (check_compatibility()); reads length floats of each slice. */
OSTREL_SIMD_API float dot_product_f32_512(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                          int32_t length);

/* ---- Squared Euclidean distance (no square root) ---------------------------------------------- */

/* Dispatcher with the same rule as dot_product_f32. */
OSTREL_SIMD_API float euclidean_f32(int32_t preferred_width, const float* a, int32_t a_offset,
                                    const float* b, int32_t b_offset, int32_t length);
/* AVX; reads exactly two floats of each slice; the two squares are rounded separately, then added. */
OSTREL_SIMD_API float euclidean_f32_64(const float* a, int32_t a_offset, const float* b, int32_t b_offset);
/* AVX+FMA3; reads length floats of each slice (none when length <= 0, which gives +0.0). */
OSTREL_SIMD_API float euclidean_f32_128(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                        int32_t length);
/* AVX+FMA3; reads length floats of each slice. */
OSTREL_SIMD_API float euclidean_f32_256(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                        int32_t length);
/* AVX-512F (check_compatibility()); reads length floats of each slice. */
OSTREL_SIMD_API float euclidean_f32_512(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                        int32_t length);

/* ---- Product quantization: partial-sum tables ------------------------------------------------- */

/* Fill row `subspace` of a partial-sum table (cluster_count floats at partial_sums[subspace * cluster_count])
 * with dot_product_f32(512, codebook, c * subvector_length, query, query_offset, subvector_length) for each
 * centroid c. codebook: cluster_count * subvector_length floats; query: subvector_length floats from
 * query_offset. Needs check_compatibility() (AVX; FMA3 unless subvector_length == 2; AVX-512F when
 * subvector_length >= 16). */
OSTREL_SIMD_API void calculate_partial_sums_dot_f32_512(const float* codebook, int32_t subspace,
                                                        int32_t subvector_length, int32_t cluster_count,
                                                        const float* query, int32_t query_offset,
                                                        float* partial_sums);
/* As above with euclidean_f32: the row of squared distances. */
OSTREL_SIMD_API void calculate_partial_sums_euclidean_f32_512(const float* codebook, int32_t subspace,
                                                              int32_t subvector_length, int32_t cluster_count,
                                                              const float* query, int32_t query_offset,
                                                              float* partial_sums);
/* Dot row, and best_partials[subspace] = its largest entry (NaN never wins, first of equals kept; -inf if none). */
OSTREL_SIMD_API void calculate_partial_sums_best_dot_f32_512(const float* codebook, int32_t subspace,
                                                             int32_t subvector_length, int32_t cluster_count,
                                                             const float* query, int32_t query_offset,
                                                             float* partial_sums, float* best_partials);
/* Squared-distance row, and best_partials[subspace] = its smallest entry (+inf if none). */
OSTREL_SIMD_API void calculate_partial_sums_best_euclidean_f32_512(const float* codebook, int32_t subspace,
                                                                   int32_t subvector_length,
                                                                   int32_t cluster_count, const float* query,
                                                                   int32_t query_offset, float* partial_sums,
                                                                   float* best_partials);

/* ---- Product quantization: code assembly and decoded cosine ----------------------------------- */

/* Sum over m < subspace_count of partial_sums[m * cluster_count + codes[codes_offset + m]]; reads exactly
 * subspace_count code bytes; every index must fit in int32. Needs check_compatibility() (AVX-512F). */
OSTREL_SIMD_API float assemble_and_sum_f32_512(const float* partial_sums, int32_t cluster_count,
                                               const uint8_t* codes, int32_t codes_offset,
                                               int32_t subspace_count);
/* S / sqrtf(query_magnitude_squared * Q), S and Q assembled as above from the two tables; no guard for a
 * zero or negative denominator (sqrtf of a negative product sets errno = EDOM). Needs check_compatibility(). */
OSTREL_SIMD_API float pq_decoded_cosine_similarity_f32_512(const uint8_t* codes, int32_t codes_offset,
                                                           int32_t subspace_count, int32_t cluster_count,
                                                           const float* partial_sums,
                                                           const float* partial_magnitudes,
                                                           float query_magnitude_squared);

/* ---- 32-neighbour bulk scoring from 16-bit quantized tables ----------------------------------- */

/* code_blocks: 32 bytes per subspace (byte j = neighbour j); quantized_partials: 256 uint16 per subspace;
 * both read in full for subspace_count subspaces (nothing read when <= 0: null is fine); no alignment.
 * Writes exactly 32 floats to scores: (fma(S, delta, base) + 1) * 0.5 from each neighbour's u16 sum S,
 * saturating at 65535. Needs check_compatibility() (AVX-512F/BW/DQ). */
OSTREL_SIMD_API void bulk_quantized_shuffle_dot_f32_512(const uint8_t* code_blocks, int32_t subspace_count,
                                                        const uint16_t* quantized_partials, float* scores,
                                                        float delta, float base);
/* As above; score = 14-bit approximate reciprocal (vrcp14ps, not a division) of fma(S, delta, base) + 1. */
OSTREL_SIMD_API void bulk_quantized_shuffle_euclidean_f32_512(const uint8_t* code_blocks, int32_t subspace_count,
                                                              const uint16_t* quantized_partials, float* scores,
                                                              float delta, float base);
/* As above with a second table set of the same layout, selected by the same codes; score =
 * (v / sqrt(query_magnitude_squared * w) + 1) * 0.5 with v = fma(S, delta, base) and
 * w = fma(M, magnitude_delta, magnitude_base); IEEE square root and division (w = 0 gives +-inf or NaN). */
OSTREL_SIMD_API void bulk_quantized_shuffle_cosine_f32_512(const uint8_t* code_blocks, int32_t subspace_count,
                                                           const uint16_t* quantized_partials,
                                                           const uint16_t* quantized_magnitudes, float* scores,
                                                           float delta, float base, float magnitude_delta,
                                                           float magnitude_base, float query_magnitude_squared);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_SIMD_H */
