// The exported entry points: baseline code, each a call through the table chosen at load, in the
// default floating-point modes (fp_modes.h).
#include <cmath>
#include <limits>

#include "ext/fp_modes.h"
#include "ext/order_dense.h"
#include "ext/path_table.h"
#include "ostrel_simd_ext.h"

using ostrel_simd::ext::active_table;
using ostrel_simd::ext::DefaultFpModes;

extern "C" {

// Reads the id from whichever table is active. active_table starts at the scalar table and is
// switched by the load-time constructor, so a call from an earlier constructor reports the scalar
// id and a later one may report another. No floating-point mode guard is needed, since the
// function does no arithmetic.
int32_t ostrel_ext_path(void) { return active_table->path; }

// Hands out the pointer stored in the active table without copying the text, so the caller must
// not free it.
const char* ostrel_ext_path_name(void) { return active_table->name; }

// Here the width is a preference: it is combined with length to pick one of the kernels in the
// table's array. The pointers and offsets go to that kernel unchanged, so nothing at this level
// checks them for null or range.
float ostrel_dot_product_f32(int32_t preferred_width, const float* a, int32_t a_offset, const float* b,
                             int32_t b_offset, int32_t length) {
    // The guard must be a named local declared ahead of the kernel call. A temporary would be
    // destroyed at the end of its own statement, and the kernel would then run in the host's
    // modes. On aarch64, a host with flush-to-zero set has bit 24 cleared here and put back after
    // the return value is computed; a host with none of the mode bits set causes no register
    // write.
    const DefaultFpModes fp_modes;
    // The result is used as an array index with no test for a negative value, unlike in the _width
    // entries, so dispatch_width_index has to yield a valid slot for whatever width and length a
    // caller passes.
    const int32_t k = ostrel_simd::ext::dispatch_width_index(preferred_width, length);
    return active_table->dot_product_f32[k](a, a_offset, b, b_offset, length);
}

// Uses the same slot numbering as the dot product, so dot_product_f32 and euclidean_f32 must list
// their kernels in the same width order in every table. Reordering one array alone would run a
// kernel of the wrong width with no compile error.
float ostrel_euclidean_f32(int32_t preferred_width, const float* a, int32_t a_offset, const float* b,
                           int32_t b_offset, int32_t length) {
    const DefaultFpModes fp_modes;
    const int32_t k = ostrel_simd::ext::dispatch_width_index(preferred_width, length);
    return active_table->euclidean_f32[k](a, a_offset, b, b_offset, length);
}

// Takes the width as an exact request: length plays no part in the choice, and a width without a
// slot is refused instead of being replaced by another. This lets a caller pin one kernel whatever
// the vector length.
float ostrel_dot_product_f32_width(int32_t width, const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                   int32_t length) {
    const DefaultFpModes fp_modes;
    const int32_t k = ostrel_simd::ext::dense_width_index(width);
    // The test has to come before the array read, because a negative k would index ahead of the
    // first kernel pointer. NaN marks the refusal since zero is a possible dot product. A caller
    // cannot tell it from a NaN produced by the input values, so a width should be checked
    // separately if that matters. The vectors are not read on this path.
    if (k < 0) return std::numeric_limits<float>::quiet_NaN();
    return active_table->dot_product_f32[k](a, a_offset, b, b_offset, length);
}

float ostrel_euclidean_f32_width(int32_t width, const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                 int32_t length) {
    const DefaultFpModes fp_modes;
    const int32_t k = ostrel_simd::ext::dense_width_index(width);
    // An ordered comparison with NaN is false, so a refused width fails a test such as distance <
    // limit and is not mistaken for a close match.
    if (k < 0) return std::numeric_limits<float>::quiet_NaN();
    return active_table->euclidean_f32[k](a, a_offset, b, b_offset, length);
}

// Works on one codebook and one subspace index per call. It takes no width, because the table
// holds a single kernel pointer for this operation where the plain dot product has an array
// indexed by width. Results come back only through partial_sums, which the caller must supply.
void ostrel_calculate_partial_sums_dot_f32_512(const float* codebook, int32_t subspace, int32_t subvector_length,
                                               int32_t cluster_count, const float* query, int32_t query_offset,
                                               float* partial_sums) {
    const DefaultFpModes fp_modes;
    active_table->calculate_partial_sums_dot_f32_512(codebook, subspace, subvector_length, cluster_count, query,
                                                     query_offset, partial_sums);
}

// Parameters match the dot version one for one, so the two can be swapped by a caller without
// touching its buffers; only the table member differs.
void ostrel_calculate_partial_sums_euclidean_f32_512(const float* codebook, int32_t subspace,
                                                     int32_t subvector_length, int32_t cluster_count,
                                                     const float* query, int32_t query_offset, float* partial_sums) {
    const DefaultFpModes fp_modes;
    active_table->calculate_partial_sums_euclidean_f32_512(codebook, subspace, subvector_length, cluster_count,
                                                           query, query_offset, partial_sums);
}

// Adds a second output array, best_partials, to the plain partial-sum call. Both output pointers
// are forwarded without a null test, so a caller that wants only the sums should use the entry
// without best.
void ostrel_calculate_partial_sums_best_dot_f32_512(const float* codebook, int32_t subspace,
                                                    int32_t subvector_length, int32_t cluster_count,
                                                    const float* query, int32_t query_offset, float* partial_sums,
                                                    float* best_partials) {
    const DefaultFpModes fp_modes;
    active_table->calculate_partial_sums_best_dot_f32_512(codebook, subspace, subvector_length, cluster_count,
                                                          query, query_offset, partial_sums, best_partials);
}

void ostrel_calculate_partial_sums_best_euclidean_f32_512(const float* codebook, int32_t subspace,
                                                          int32_t subvector_length, int32_t cluster_count,
                                                          const float* query, int32_t query_offset,
                                                          float* partial_sums, float* best_partials) {
    const DefaultFpModes fp_modes;
    active_table->calculate_partial_sums_best_euclidean_f32_512(codebook, subspace, subvector_length, cluster_count,
                                                                query, query_offset, partial_sums, best_partials);
}

// Codes are bytes, so a code can select at most 256 clusters. The x86 backends' code_index places
// lane j at (i + j) * cluster_count + codes[j]: with 256 clusters, subspace 3 and code 7 that is 3
// * 256 + 7 = 775. The cluster_count passed here must therefore be the one the table was laid out
// with.
float ostrel_assemble_and_sum_f32_512(const float* partial_sums, int32_t cluster_count, const uint8_t* codes,
                                      int32_t codes_offset, int32_t subspace_count) {
    const DefaultFpModes fp_modes;
    return active_table->assemble_and_sum_f32_512(partial_sums, cluster_count, codes, codes_offset, subspace_count);
}

// The codes come first here and the tables after them, the reverse of the assemble-and-sum entry.
// The query's magnitude is expected already squared; passing its root would compile and give wrong
// similarities.
float ostrel_pq_decoded_cosine_similarity_f32_512(const uint8_t* codes, int32_t codes_offset, int32_t subspace_count,
                                                  int32_t cluster_count, const float* partial_sums,
                                                  const float* partial_magnitudes, float query_magnitude_squared) {
    const DefaultFpModes fp_modes;
    return active_table->pq_decoded_cosine_similarity_f32_512(codes, codes_offset, subspace_count, cluster_count,
                                                              partial_sums, partial_magnitudes,
                                                              query_magnitude_squared);
}

// Scores one block of 32 vectors, so scores needs room for 32 floats. The avx2 accumulator reads
// 32 code bytes and steps 256 table entries per subspace: 16 subspaces take 512 bytes of codes and
// 4096 uint16_t entries. Its integer sums are capped at 65535 rather than wrapping.
void ostrel_bulk_quantized_shuffle_dot_f32_512(const uint8_t* code_blocks, int32_t subspace_count,
                                               const uint16_t* quantized_partials, float* scores, float delta,
                                               float base) {
    const DefaultFpModes fp_modes;
    active_table->bulk_quantized_shuffle_dot_f32_512(code_blocks, subspace_count, quantized_partials, scores, delta,
                                                     base);
}

void ostrel_bulk_quantized_shuffle_euclidean_f32_512(const uint8_t* code_blocks, int32_t subspace_count,
                                                     const uint16_t* quantized_partials, float* scores, float delta,
                                                     float base) {
    const DefaultFpModes fp_modes;
    active_table->bulk_quantized_shuffle_euclidean_f32_512(code_blocks, subspace_count, quantized_partials, scores,
                                                           delta, base);
}

// Two quantized tables are looked up with the same codes, and each brings its own delta and base,
// so the two can be quantized with different steps and offsets.
void ostrel_bulk_quantized_shuffle_cosine_f32_512(const uint8_t* code_blocks, int32_t subspace_count,
                                                  const uint16_t* quantized_partials,
                                                  const uint16_t* quantized_magnitudes, float* scores, float delta,
                                                  float base, float magnitude_delta, float magnitude_base,
                                                  float query_magnitude_squared) {
    const DefaultFpModes fp_modes;
    // The last five arguments are all floats, so a swapped pair would still compile. The order is
    // the sums' delta and base, then the magnitudes' delta and base, then the squared query
    // magnitude.
    active_table->bulk_quantized_shuffle_cosine_f32_512(code_blocks, subspace_count, quantized_partials,
                                                        quantized_magnitudes, scores, delta, base, magnitude_delta,
                                                        magnitude_base, query_magnitude_squared);
}

// Passes preferred_width on as it is, where the single-pair entry turns it into a slot first; for
// a batch, the choice of kernel is left to the function behind the table.
void ostrel_dot_product_f32_many(int32_t preferred_width, const float* queries, int64_t query_stride,
                                 int64_t query_count, const float* rows, int64_t row_stride, int64_t row_count,
                                 int32_t length, float* out, int64_t out_stride) {
    // One guard covers the whole batch. For 8 queries against 1000 rows, the host's modes are
    // saved and restored once, not 8000 times as with single-pair calls.
    const DefaultFpModes fp_modes;
    active_table->dot_product_f32_many(preferred_width, queries, query_stride, query_count, rows, row_stride,
                                       row_count, length, out, out_stride);
}

void ostrel_euclidean_f32_many(int32_t preferred_width, const float* queries, int64_t query_stride,
                               int64_t query_count, const float* rows, int64_t row_stride, int64_t row_count,
                               int32_t length, float* out, int64_t out_stride) {
    const DefaultFpModes fp_modes;
    active_table->euclidean_f32_many(preferred_width, queries, query_stride, query_count, rows, row_stride, row_count,
                                     length, out, out_stride);
}

// Scores one query against rows picked by id, so there is no query stride or output stride. No row
// count is taken either, which means an id cannot be checked against the size of rows: the caller
// must keep the ids in range.
void ostrel_dot_product_f32_ids(int32_t preferred_width, const float* query, const float* rows, int64_t row_stride,
                                const int64_t* ids, int64_t id_count, int32_t length, float* out) {
    const DefaultFpModes fp_modes;
    active_table->dot_product_f32_ids(preferred_width, query, rows, row_stride, ids, id_count, length, out);
}

void ostrel_euclidean_f32_ids(int32_t preferred_width, const float* query, const float* rows, int64_t row_stride,
                              const int64_t* ids, int64_t id_count, int32_t length, float* out) {
    const DefaultFpModes fp_modes;
    active_table->euclidean_f32_ids(preferred_width, query, rows, row_stride, ids, id_count, length, out);
}

// The batch form replaces the 32-bit codes_offset with a 64-bit code_stride, so a caller starting
// partway into its codes has to advance the pointer itself.
void ostrel_assemble_and_sum_f32_512_many(const float* partial_sums, int32_t cluster_count, const uint8_t* codes,
                                          int64_t code_stride, int64_t count, int32_t subspace_count, float* out) {
    const DefaultFpModes fp_modes;
    active_table->assemble_and_sum_f32_512_many(partial_sums, cluster_count, codes, code_stride, count,
                                                subspace_count, out);
}

// The two tables and the squared query magnitude are shared by the whole batch, so one call serves
// a single query against count encoded vectors.
void ostrel_pq_decoded_cosine_similarity_f32_512_many(const uint8_t* codes, int64_t code_stride, int64_t count,
                                                      int32_t subspace_count, int32_t cluster_count,
                                                      const float* partial_sums, const float* partial_magnitudes,
                                                      float query_magnitude_squared, float* out) {
    const DefaultFpModes fp_modes;
    active_table->pq_decoded_cosine_similarity_f32_512_many(codes, code_stride, count, subspace_count, cluster_count,
                                                            partial_sums, partial_magnitudes,
                                                            query_magnitude_squared, out);
}

// Takes an array of codebook pointers and a subspace count, where the per-subspace entry takes one
// codebook and an index. One call, and so one guard, can then cover the subspaces of a query.
void ostrel_partial_sums_dot_table_f32_512(const float* const* codebooks, int32_t subspace_count,
                                           int32_t subvector_length, int32_t cluster_count, const float* query,
                                           float* partial_sums, float* best) {
    const DefaultFpModes fp_modes;
    active_table->partial_sums_dot_table_f32_512(codebooks, subspace_count, subvector_length, cluster_count, query,
                                                 partial_sums, best);
}

void ostrel_partial_sums_euclidean_table_f32_512(const float* const* codebooks, int32_t subspace_count,
                                                 int32_t subvector_length, int32_t cluster_count, const float* query,
                                                 float* partial_sums, float* best) {
    const DefaultFpModes fp_modes;
    active_table->partial_sums_euclidean_table_f32_512(codebooks, subspace_count, subvector_length, cluster_count,
                                                       query, partial_sums, best);
}

// One single-block call per block: the path's own scorer, so every block has its bits. The call costs a
// few cycles next to a block's permutes (~13 cycles per subspace).
void ostrel_bulk_quantized_shuffle_dot_f32_512_many(const uint8_t* code_blocks, int64_t block_stride,
                                                    int64_t block_count, int32_t subspace_count,
                                                    const uint16_t* quantized_partials, float* scores, float delta,
                                                    float base) {
    // Held outside the loop, so the cost of reading and perhaps writing the mode register is paid
    // once per call. Looping over the exported single-block entry would pay it for each block.
    const DefaultFpModes fp_modes;
    // Loaded once because active_table is a mutable global: the compiler cannot assume that an
    // indirect call leaves it alone, and would otherwise have to reload the pointer for each
    // block.
    const auto score = active_table->bulk_quantized_shuffle_dot_f32_512;
    // block_stride counts bytes. With 16 subspaces packed tightly it is 16 * 32 = 512, so block 2
    // reads from byte 1024 and fills scores 64 to 95. The 64-bit b keeps both products from being
    // computed in 32 bits. A block_count of zero or less leaves scores untouched.
    for (int64_t b = 0; b < block_count; ++b)
        score(code_blocks + b * block_stride, subspace_count, quantized_partials, scores + 32 * b, delta, base);
}

void ostrel_bulk_quantized_shuffle_euclidean_f32_512_many(const uint8_t* code_blocks, int64_t block_stride,
                                                          int64_t block_count, int32_t subspace_count,
                                                          const uint16_t* quantized_partials, float* scores,
                                                          float delta, float base) {
    const DefaultFpModes fp_modes;
    const auto score = active_table->bulk_quantized_shuffle_euclidean_f32_512;
    // Output is dense whatever the input stride: block b starts at score 32 * b, so 3 blocks need
    // 96 floats. A stride above 32 bytes per subspace simply skips padding between blocks.
    for (int64_t b = 0; b < block_count; ++b)
        score(code_blocks + b * block_stride, subspace_count, quantized_partials, scores + 32 * b, delta, base);
}

void ostrel_bulk_quantized_shuffle_cosine_f32_512_many(const uint8_t* code_blocks, int64_t block_stride,
                                                       int64_t block_count, int32_t subspace_count,
                                                       const uint16_t* quantized_partials,
                                                       const uint16_t* quantized_magnitudes, float* scores, float delta,
                                                       float base, float magnitude_delta, float magnitude_base,
                                                       float query_magnitude_squared) {
    const DefaultFpModes fp_modes;
    const auto score = active_table->bulk_quantized_shuffle_cosine_f32_512;
    // Only the codes and the scores advance with b. Both quantized tables and the scaling values
    // stay fixed, so the blocks in one call are scored for the same query.
    for (int64_t b = 0; b < block_count; ++b)
        score(code_blocks + b * block_stride, subspace_count, quantized_partials, quantized_magnitudes,
              scores + 32 * b, delta, base, magnitude_delta, magnitude_base, query_magnitude_squared);
}

// Half, bfloat16, 8-bit and binary elements: forwarders through the table (the float ones in the
// default floating-point modes, the integer ones touch no float state).
#define OSTREL_EXT_FLOAT_ENTRY(ret, name, params, args) \
    ret ostrel_##name params {                          \
        const DefaultFpModes fp_modes;                  \
        return active_table->name args;                 \
    }
// params and args each arrive wrapped in parentheses, which lets their commas pass through as one
// macro argument. The single return also serves the void entries, since C++ allows a void function
// to return a void call.
#define OSTREL_EXT_INT_ENTRY(ret, name, params, args) \
    ret ostrel_##name params { return active_table->name args; }

// Defines three entries per name: a pair call, a _many batch and an _ids selection. The pair form
// takes 16-bit elements on both sides, while the batch forms take float queries against 16-bit
// rows, so a query need not be narrowed first. The table needs a member for each of the three
// names, or the expansion does not compile.
#define OSTREL_EXT_WIDENED(name)                                                                          \
    OSTREL_EXT_FLOAT_ENTRY(float, name,                                                                   \
                           (int32_t preferred_width, const uint16_t* a, int32_t a_offset, const uint16_t* b, \
                            int32_t b_offset, int32_t length),                                           \
                           (preferred_width, a, a_offset, b, b_offset, length))                           \
    OSTREL_EXT_FLOAT_ENTRY(void, name##_many,                                                             \
                           (int32_t preferred_width, const float* queries, int64_t query_stride,          \
                            int64_t query_count, const uint16_t* rows, int64_t row_stride, int64_t row_count, \
                            int32_t length, float* out, int64_t out_stride),                              \
                           (preferred_width, queries, query_stride, query_count, rows, row_stride, row_count, \
                            length, out, out_stride))                                                     \
    OSTREL_EXT_FLOAT_ENTRY(void, name##_ids,                                                              \
                           (int32_t preferred_width, const float* query, const uint16_t* rows,            \
                            int64_t row_stride, const int64_t* ids, int64_t id_count, int32_t length,     \
                            float* out),                                                                  \
                           (preferred_width, query, rows, row_stride, ids, id_count, length, out))
// This line produces ostrel_dot_product_f16 and its _many and _ids forms. Half and bfloat16 values
// both travel as uint16_t, so the compiler cannot catch rows of one format passed to the other's
// entry; only the function name tells them apart. No semicolon follows because each expansion ends
// in a function body.
OSTREL_EXT_WIDENED(dot_product_f16)
OSTREL_EXT_WIDENED(euclidean_f16)
OSTREL_EXT_WIDENED(dot_product_bf16)
OSTREL_EXT_WIDENED(euclidean_bf16)

#define OSTREL_EXT_EXACT(name, E)                                                                          \
    OSTREL_EXT_INT_ENTRY(int64_t, name,                                                                    \
                         (const E* a, int32_t a_offset, const E* b, int32_t b_offset, int32_t length),      \
                         (a, a_offset, b, b_offset, length))                                               \
    OSTREL_EXT_INT_ENTRY(void, name##_many,                                                                \
                         (const E* queries, int64_t query_stride, int64_t query_count, const E* rows,       \
                          int64_t row_stride, int64_t row_count, int32_t length, int64_t* out, int64_t out_stride), \
                         (queries, query_stride, query_count, rows, row_stride, row_count, length, out, out_stride)) \
    OSTREL_EXT_INT_ENTRY(void, name##_ids,                                                                 \
                         (const E* query, const E* rows, int64_t row_stride, const int64_t* ids, int64_t id_count, \
                          int32_t length, int64_t* out),                                                   \
                         (query, rows, row_stride, ids, id_count, length, out))
OSTREL_EXT_EXACT(dot_product_i8, int8_t)
OSTREL_EXT_EXACT(euclidean_i8, int8_t)
OSTREL_EXT_EXACT(dot_product_u8, uint8_t)
OSTREL_EXT_EXACT(euclidean_u8, uint8_t)

OSTREL_EXT_INT_ENTRY(uint64_t, hamming_b1,
                     (const uint8_t* a, int32_t a_offset, const uint8_t* b, int32_t b_offset, int32_t bits),
                     (a, a_offset, b, b_offset, bits))
OSTREL_EXT_INT_ENTRY(void, hamming_b1_many,
                     (const uint8_t* queries, int64_t query_stride, int64_t query_count, const uint8_t* rows,
                      int64_t row_stride, int64_t row_count, int32_t bits, uint64_t* out, int64_t out_stride),
                     (queries, query_stride, query_count, rows, row_stride, row_count, bits, out, out_stride))
OSTREL_EXT_INT_ENTRY(void, hamming_b1_ids,
                     (const uint8_t* query, const uint8_t* rows, int64_t row_stride, const int64_t* ids,
                      int64_t id_count, int32_t bits, uint64_t* out),
                     (query, rows, row_stride, ids, id_count, bits, out))

}  // extern "C"
