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

// Wraps the neon kernels so that a NaN in a float output leads to a second run through the
// matching kScalarTable entry. The wrappers share one shape: call the kNeonOrders entry, scan what
// it wrote, and rerun the smallest unit the scalar table offers for it, such as one result, one
// row of sums or one block of scores. Most are templates over pointers to PathTable members, so a
// single argument selects the same operation in both tables. kNeonTable at the end gathers the
// wrappers for callers, while kNeonOrders stays private to this file.
constexpr PathTable kNeonOrders = path_table_of<neon::Path>("neon");

// Relies on IEEE comparison: a build that lets the compiler assume there are no NaNs may fold this
// to false, and the scalar rerun would then never happen.
inline bool is_nan(float x) { return x != x; }

// Any NaN among n floats: x == x is false only for NaN (FCMEQ), and UMINV finds a false lane.
inline bool any_nan(const float* p, int64_t n) {
    int64_t i = 0;
    // Starts as all ones, the neutral value for the AND below. With n < 4, or n <= 0, no vector is
    // loaded, the mask stays true and the tail loop alone decides.
    uint32x4_t ordered_u32x4 = vdupq_n_u32(~0u);
    // Full groups of four only, so nothing past p + n is read. For n = 10 the vectors cover 0..7
    // and the tail loop takes 8 and 9.
    for (; n - i >= 4; i += 4) {
        const float32x4_t v = vld1q_f32(p + i);
        // The AND makes a failure stick: a lane that once met a NaN stays zero whatever later
        // vectors hold, so one test after the loop is enough.
        ordered_u32x4 = vandq_u32(ordered_u32x4, vceqq_f32(v, v));
    }
    // Each lane is either all ones or zero by now, so the minimum across the four is zero exactly
    // when some lane met a NaN.
    bool nan = vminvq_u32(ordered_u32x4) == 0;
    for (; i < n; ++i) nan = nan || is_nan(p[i]);
    return nan;
}

// K is a compile-time slot number because the table holds plain function pointers: each slot needs
// its own function, and that function must remember which neon and scalar entry to call.
template <int32_t K>
float dot_product_f32(const float* a, int32_t a_offset, const float* b, int32_t b_offset, int32_t length) {
    const float r = kNeonOrders.dot_product_f32[K](a, a_offset, b, b_offset, length);
    // The rerun uses the same K. Another slot may add in a different order, and then the two paths
    // need no longer agree on the result.
    return is_nan(r) ? kScalarTable.dot_product_f32[K](a, a_offset, b, b_offset, length) : r;
}

template <int32_t K>
float euclidean_f32(const float* a, int32_t a_offset, const float* b, int32_t b_offset, int32_t length) {
    const float r = kNeonOrders.euclidean_f32[K](a, a_offset, b, b_offset, length);
    return is_nan(r) ? kScalarTable.euclidean_f32[K](a, a_offset, b, b_offset, length) : r;
}

// A partial-sum row (cluster_count entries from row subspace * cluster_count, 32-bit wrapping).
inline bool row_has_nan(const float* partial_sums, int32_t subspace, int32_t cluster_count) {
    // The row builders write nothing for an empty row, so there is nothing to scan and no row
    // pointer should be formed.
    if (cluster_count <= 0) return false;
    // The offset must wrap just as the builders' own row start does, or the scan would look at a
    // different row than the one written. Subspace 3 with 256 clusters gives entries 768..1023.
    return any_nan(partial_sums + wrapping_mul_i32(subspace, cluster_count), cluster_count);
}

// Builder names a PathTable member, not a function, so dot and Euclidean share this body and the
// neon and scalar calls cannot drift apart.
template <PartialSumsBuilder PathTable::*Builder>
void partial_sums(const float* codebook, int32_t subspace, int32_t subvector_length, int32_t cluster_count,
                  const float* query, int32_t query_offset, float* partial_sums) {
    (kNeonOrders.*Builder)(codebook, subspace, subvector_length, cluster_count, query, query_offset, partial_sums);
    // One NaN rebuilds the whole row, since the builder has no single-entry form. The other
    // entries are overwritten with the bits they already had.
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
    // The rerun also stores best_partials[subspace] again. That is harmless: NaN entries lose
    // every comparison and the remaining entries are equal, so the same best comes out.
    if (row_has_nan(partial_sums, subspace, cluster_count))
        (kScalarTable.*Builder)(codebook, subspace, subvector_length, cluster_count, query, query_offset,
                                partial_sums, best_partials);
}

// A NaN can arise here without any NaN in the table, for example when +inf and -inf entries meet
// in one sum.
float assemble_and_sum(const float* partial_sums, int32_t cluster_count, const uint8_t* codes, int32_t codes_offset,
                       int32_t subspace_count) {
    const float r = kNeonOrders.assemble_and_sum_f32_512(partial_sums, cluster_count, codes, codes_offset,
                                                         subspace_count);
    return is_nan(r) ? kScalarTable.assemble_and_sum_f32_512(partial_sums, cluster_count, codes, codes_offset,
                                                             subspace_count)
                     : r;
}

// NaN is an ordinary result here: a zero sum over a zero magnitude product is 0 / 0, and a
// negative product makes sqrtf return NaN. Such inputs pay for both runs.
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
    // The scan covers scores[0] to scores[31], so the caller's buffer must hold 32 floats whatever
    // subspace_count is. A single NaN recomputes the full block.
    if (any_nan(scores, 32)) (kScalarTable.*Scorer)(code_blocks, subspace_count, quantized_partials, scores, delta, base);
}

void bulk_cosine(const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* quantized_partials,
                 const uint16_t* quantized_magnitudes, float* scores, float delta, float base, float magnitude_delta,
                 float magnitude_base, float query_magnitude_squared) {
    kNeonOrders.bulk_quantized_shuffle_cosine_f32_512(code_blocks, subspace_count, quantized_partials,
                                                      quantized_magnitudes, scores, delta, base, magnitude_delta,
                                                      magnitude_base, query_magnitude_squared);
    // The scalar call must receive the same magnitude delta, base and query magnitude as the neon
    // one, as all 32 scores are written again, not just the NaN ones.
    if (any_nan(scores, 32))
        kScalarTable.bulk_quantized_shuffle_cosine_f32_512(code_blocks, subspace_count, quantized_partials,
                                                           quantized_magnitudes, scores, delta, base, magnitude_delta,
                                                           magnitude_base, query_magnitude_squared);
}

// Many per call: each NaN output again as the scalar path's ids form with that one row (the same query
// against the same row: the single call's bits). Row: float, or the uint16_t bit patterns of f16 / bf16.
template <auto Many, auto Ids, class Row>
void dense_many(int32_t preferred_width, const float* queries, int64_t query_stride, int64_t query_count,
                const Row* rows, int64_t row_stride, int64_t row_count, int32_t length, float* out,
                int64_t out_stride) {
    (kNeonOrders.*Many)(preferred_width, queries, query_stride, query_count, rows, row_stride, row_count, length, out,
                        out_stride);
    // Output rows are scanned one query at a time because they may be spaced apart: with row_count
    // 5 and out_stride 8, slots 5..7 of each row belong to no result and must not be read as one.
    for (int64_t i = 0; i < query_count; ++i) {
        float* const out_row = out + i * out_stride;
        if (row_count <= 0 || !any_nan(out_row, row_count)) continue;
        // The loop index doubles as a one-element id list, which is why &j is passed with a count
        // of 1 and j must be int64_t. For i = 2, j = 5, query 2 is scored against row 5 into out[2
        // * out_stride + 5].
        for (int64_t j = 0; j < row_count; ++j)
            if (is_nan(out_row[j]))
                (kScalarTable.*Ids)(preferred_width, queries + i * query_stride, rows, row_stride, &j, 1, length,
                                    out_row + j);
    }
}

// Results are placed by position in ids, not by id.
template <auto Ids, class Row>
void dense_ids(int32_t preferred_width, const float* query, const Row* rows, int64_t row_stride, const int64_t* ids,
               int64_t id_count, int32_t length, float* out) {
    (kNeonOrders.*Ids)(preferred_width, query, rows, row_stride, ids, id_count, length, out);
    if (id_count <= 0 || !any_nan(out, id_count)) return;
    // ids + k and out + k advance together. With ids {7, 2, 7} and a NaN at k = 1, row 2 is scored
    // again into out[1]; a repeated id is handled separately for each of its positions.
    for (int64_t k = 0; k < id_count; ++k)
        if (is_nan(out[k])) (kScalarTable.*Ids)(preferred_width, query, rows, row_stride, ids + k, 1, length, out + k);
}

void assemble_many(const float* partial_sums, int32_t cluster_count, const uint8_t* codes, int64_t code_stride,
                   int64_t count, int32_t subspace_count, float* out) {
    kNeonOrders.assemble_and_sum_f32_512_many(partial_sums, cluster_count, codes, code_stride, count, subspace_count,
                                              out);
    if (count <= 0 || !any_nan(out, count)) return;
    // Repairs go through the single-code entry, which adds in the same order as the many form. The
    // code's start is applied to the pointer and the offset passed as 0, because k * code_stride
    // is 64-bit and may not fit the 32-bit codes_offset.
    for (int64_t k = 0; k < count; ++k)
        if (is_nan(out[k]))
            out[k] = kScalarTable.assemble_and_sum_f32_512(partial_sums, cluster_count, codes + k * code_stride, 0,
                                                           subspace_count);
}

void decoded_cosine_many(const uint8_t* codes, int64_t code_stride, int64_t count, int32_t subspace_count,
                         int32_t cluster_count, const float* partial_sums, const float* partial_magnitudes,
                         float query_magnitude_squared, float* out) {
    kNeonOrders.pq_decoded_cosine_similarity_f32_512_many(codes, code_stride, count, subspace_count, cluster_count,
                                                          partial_sums, partial_magnitudes, query_magnitude_squared,
                                                          out);
    if (count <= 0 || !any_nan(out, count)) return;
    // Each output depends on its own code array only, so a NaN at k is replaced without touching
    // its neighbours. Both the sum and the magnitude are assembled afresh, not just the final
    // division.
    for (int64_t k = 0; k < count; ++k)
        if (is_nan(out[k]))
            out[k] = kScalarTable.pq_decoded_cosine_similarity_f32_512(codes + k * code_stride, 0, subspace_count,
                                                                       cluster_count, partial_sums, partial_magnitudes,
                                                                       query_magnitude_squared);
}

// A row with a NaN entry is rebuilt by the scalar path's single-row builder (best[m] with it).
template <PartialSumsTable PathTable::*Table, PartialSumsBuilder PathTable::*Row, PartialSumsBestBuilder PathTable::*BestRow>
void partial_sums_table(const float* const* codebooks, int32_t subspace_count, int32_t subvector_length,
                        int32_t cluster_count, const float* query, float* partial_sums, float* best) {
    (kNeonOrders.*Table)(codebooks, subspace_count, subvector_length, cluster_count, query, partial_sums, best);
    // Rows are checked separately, so a NaN in one subspace leaves the others as the neon table
    // call wrote them.
    for (int32_t m = 0; m < subspace_count; ++m) {
        if (!row_has_nan(partial_sums, m, cluster_count)) continue;
        // The table form takes the whole query, while the single-row builder wants the start of
        // this subspace's slice: m = 3 with subvector_length 8 starts at 24.
        const int32_t query_offset = wrapping_mul_i32(m, subvector_length);
        // best is optional. The best builder stores best[m] unconditionally, so a null best has to
        // go to the plain row builder.
        if (best != nullptr)
            (kScalarTable.*BestRow)(codebooks[m], m, subvector_length, cluster_count, query, query_offset, partial_sums,
                                    best);
        else
            (kScalarTable.*Row)(codebooks[m], m, subvector_length, cluster_count, query, query_offset, partial_sums);
    }
}

// f16 / bf16: a NaN result again on the scalar path.
template <WidenedDense PathTable::*Fn>
float widened(int32_t preferred_width, const uint16_t* a, int32_t a_offset, const uint16_t* b, int32_t b_offset,
              int32_t length) {
    // preferred_width goes unchanged to both calls, so the scalar run is asked for the same
    // width's result as the neon one.
    const float r = (kNeonOrders.*Fn)(preferred_width, a, a_offset, b, b_offset, length);
    return is_nan(r) ? (kScalarTable.*Fn)(preferred_width, a, a_offset, b, b_offset, length) : r;
}

}  // namespace

// Entries are matched to PathTable's members by position alone. Many neighbours share a type, so
// swapping a dot and a Euclidean entry would still compile; keep this list in step with the
// struct's declaration order. The integer entries are read out of kNeonOrders in a constant
// expression, which requires that table to stay constexpr.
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
    dense_many<&PathTable::dot_product_f32_many, &PathTable::dot_product_f32_ids, float>,
    dense_many<&PathTable::euclidean_f32_many, &PathTable::euclidean_f32_ids, float>,
    dense_ids<&PathTable::dot_product_f32_ids, float>,
    dense_ids<&PathTable::euclidean_f32_ids, float>,
    assemble_many,
    decoded_cosine_many,
    partial_sums_table<&PathTable::partial_sums_dot_table_f32_512, &PathTable::calculate_partial_sums_dot_f32_512,
                       &PathTable::calculate_partial_sums_best_dot_f32_512>,
    partial_sums_table<&PathTable::partial_sums_euclidean_table_f32_512,
                       &PathTable::calculate_partial_sums_euclidean_f32_512,
                       &PathTable::calculate_partial_sums_best_euclidean_f32_512>,
    widened<&PathTable::dot_product_f16>,
    widened<&PathTable::euclidean_f16>,
    widened<&PathTable::dot_product_bf16>,
    widened<&PathTable::euclidean_bf16>,
    dense_many<&PathTable::dot_product_f16_many, &PathTable::dot_product_f16_ids, uint16_t>,
    dense_many<&PathTable::euclidean_f16_many, &PathTable::euclidean_f16_ids, uint16_t>,
    dense_many<&PathTable::dot_product_bf16_many, &PathTable::dot_product_bf16_ids, uint16_t>,
    dense_many<&PathTable::euclidean_bf16_many, &PathTable::euclidean_bf16_ids, uint16_t>,
    dense_ids<&PathTable::dot_product_f16_ids, uint16_t>,
    dense_ids<&PathTable::euclidean_f16_ids, uint16_t>,
    dense_ids<&PathTable::dot_product_bf16_ids, uint16_t>,
    dense_ids<&PathTable::euclidean_bf16_ids, uint16_t>,
    // Integer results have no NaN: the neon orders as they are.
    kNeonOrders.dot_product_i8,
    kNeonOrders.euclidean_i8,
    kNeonOrders.dot_product_u8,
    kNeonOrders.euclidean_u8,
    kNeonOrders.dot_product_i8_many,
    kNeonOrders.euclidean_i8_many,
    kNeonOrders.dot_product_u8_many,
    kNeonOrders.euclidean_u8_many,
    kNeonOrders.dot_product_i8_ids,
    kNeonOrders.euclidean_i8_ids,
    kNeonOrders.dot_product_u8_ids,
    kNeonOrders.euclidean_u8_ids,
    kNeonOrders.hamming_b1,
    kNeonOrders.hamming_b1_many,
    kNeonOrders.hamming_b1_ids,
};

}  // namespace ostrel_simd::ext
