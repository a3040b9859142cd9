// The neon path's table (aarch64), constant-initialized. Each entry runs the neon order; an output that
// comes out NaN is computed again on the scalar path, whose steps follow the x86 NaN rules, so NaN
// payloads equal the x86 ones too. Every non-NaN output, and which outputs are NaN, are the same on
// both paths, so the second run changes payload bits only, and it costs nothing unless a NaN appears.
// Outputs do not overlap the inputs, so the second run reads the same inputs as the first.
// Each row of functions.def names its re-run (the last column): one of the policies below, each a
// run<Field> with the signature of the functions it serves.
#include <arm_neon.h>

#include "ext/backends/lanes16_neon.h"
#include "ext/paths/path_table_of.h"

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

// redo(k) for each NaN among out[0, count): one vector scan first, so a NaN-free output costs no more.
template <class Redo>
inline void redo_nan_outputs(float* out, int64_t count, Redo redo) {
    if (count <= 0 || !any_nan(out, count)) return;
    for (int64_t k = 0; k < count; ++k)
        if (is_nan(out[k])) redo(k);
}

// A partial-sum row (cluster_count entries from row subspace * cluster_count, 32-bit wrapping).
inline bool row_has_nan(const float* partial_sums, int32_t subspace, int32_t cluster_count) {
    if (cluster_count <= 0) return false;
    return any_nan(partial_sums + wrapping_mul_i32(subspace, cluster_count), cluster_count);
}

// A float result: NaN -> the scalar path's result. Any signature.
template <auto Field, class Member = decltype(Field)>
struct ResultOf;
template <auto Field, class R, class... A>
struct ResultOf<Field, R (*PathTable::*)(A...)> {
    static R run(A... a) {
        const R r = (kNeonOrders.*Field)(a...);
        return is_nan(r) ? (kScalarTable.*Field)(a...) : r;
    }
};
struct RerunResult {
    template <auto Field>
    static constexpr auto run = &ResultOf<Field>::run;
};

// A partial-sum row builder, with or without the best value (which never is NaN: NaN never wins over
// the starting infinity), so only the row is checked.
template <auto Field, class Member = decltype(Field)>
struct RowOf;
template <auto Field, class... Best>
struct RowOf<Field, void (*PathTable::*)(const float*, int32_t, int32_t, int32_t, const float*, int32_t, float*,
                                         Best...)> {
    static void run(const float* codebook, int32_t subspace, int32_t subvector_length, int32_t cluster_count,
                    const float* query, int32_t query_offset, float* partial_sums, Best... best) {
        (kNeonOrders.*Field)(codebook, subspace, subvector_length, cluster_count, query, query_offset, partial_sums,
                             best...);
        if (row_has_nan(partial_sums, subspace, cluster_count))
            (kScalarTable.*Field)(codebook, subspace, subvector_length, cluster_count, query, query_offset,
                                  partial_sums, best...);
    }
};
struct RerunRow {
    template <auto Field>
    static constexpr auto run = &RowOf<Field>::run;
};

// One 32-neighbour block (dot, Euclidean): the whole block again.
struct RerunBlock {
    template <auto Field>
    static void run(const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* quantized_partials,
                    float* scores, float delta, float base) {
        (kNeonOrders.*Field)(code_blocks, subspace_count, quantized_partials, scores, delta, base);
        if (any_nan(scores, 32))
            (kScalarTable.*Field)(code_blocks, subspace_count, quantized_partials, scores, delta, base);
    }
};

struct RerunCosineBlock {
    template <auto Field>
    static void run(const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* quantized_partials,
                    const uint16_t* quantized_magnitudes, float* scores, float delta, float base,
                    float magnitude_delta, float magnitude_base, float query_magnitude_squared) {
        (kNeonOrders.*Field)(code_blocks, subspace_count, quantized_partials, quantized_magnitudes, scores, delta,
                             base, magnitude_delta, magnitude_base, query_magnitude_squared);
        if (any_nan(scores, 32))
            (kScalarTable.*Field)(code_blocks, subspace_count, quantized_partials, quantized_magnitudes, scores,
                                  delta, base, magnitude_delta, magnitude_base, query_magnitude_squared);
    }
};

// Many blocks: each block with a NaN score again as the scalar path's single-block call.
template <auto Single>
struct RerunBlocks {
    template <auto Field>
    static void run(const uint8_t* code_blocks, int64_t block_stride, int64_t block_count, int32_t subspace_count,
                    const uint16_t* quantized_partials, float* scores, float delta, float base) {
        (kNeonOrders.*Field)(code_blocks, block_stride, block_count, subspace_count, quantized_partials, scores, delta,
                             base);
        for (int64_t b = 0; b < block_count; ++b)
            if (any_nan(scores + 32 * b, 32))
                (kScalarTable.*Single)(code_blocks + b * block_stride, subspace_count, quantized_partials,
                                       scores + 32 * b, delta, base);
    }
};

struct RerunCosineBlocks {
    template <auto Field>
    static void run(const uint8_t* code_blocks, int64_t block_stride, int64_t block_count, int32_t subspace_count,
                    const uint16_t* quantized_partials, const uint16_t* quantized_magnitudes, float* scores,
                    float delta, float base, float magnitude_delta, float magnitude_base,
                    float query_magnitude_squared) {
        (kNeonOrders.*Field)(code_blocks, block_stride, block_count, subspace_count, quantized_partials,
                             quantized_magnitudes, scores, delta, base, magnitude_delta, magnitude_base,
                             query_magnitude_squared);
        for (int64_t b = 0; b < block_count; ++b)
            if (any_nan(scores + 32 * b, 32))
                kScalarTable.bulk_quantized_shuffle_cosine_f32_512(
                    code_blocks + b * block_stride, subspace_count, quantized_partials, quantized_magnitudes,
                    scores + 32 * b, delta, base, magnitude_delta, magnitude_base, query_magnitude_squared);
    }
};

// Many dense scores: each NaN output again as the scalar path's single call (the dispatcher Single).
template <auto Single>
struct RerunMany {
    template <auto Field>
    static void run(int32_t preferred_width, const float* queries, int64_t query_stride, int64_t query_count,
                    const float* rows, int64_t row_stride, int64_t row_count, int32_t length, float* out,
                    int64_t out_stride) {
        (kNeonOrders.*Field)(preferred_width, queries, query_stride, query_count, rows, row_stride, row_count, length,
                             out, out_stride);
        for (int64_t i = 0; i < query_count; ++i) {
            float* const out_row = out + i * out_stride;
            redo_nan_outputs(out_row, row_count, [&](int64_t j) {
                out_row[j] = (kScalarTable.*Single)(preferred_width, queries + i * query_stride, 0,
                                                    rows + j * row_stride, 0, length);
            });
        }
    }
};

template <auto Single>
struct RerunIds {
    template <auto Field>
    static void run(int32_t preferred_width, const float* query, const float* rows, int64_t row_stride,
                    const int64_t* ids, int64_t id_count, int32_t length, float* out) {
        (kNeonOrders.*Field)(preferred_width, query, rows, row_stride, ids, id_count, length, out);
        redo_nan_outputs(out, id_count, [&](int64_t k) {
            out[k] = (kScalarTable.*Single)(preferred_width, query, 0, rows + ids[k] * row_stride, 0, length);
        });
    }
};

struct RerunAssembleMany {
    template <auto Field>
    static void run(const float* partial_sums, int32_t cluster_count, const uint8_t* codes, int64_t code_stride,
                    int64_t count, int32_t subspace_count, float* out) {
        (kNeonOrders.*Field)(partial_sums, cluster_count, codes, code_stride, count, subspace_count, out);
        redo_nan_outputs(out, count, [&](int64_t k) {
            out[k] = kScalarTable.assemble_and_sum_f32_512(partial_sums, cluster_count, codes + k * code_stride, 0,
                                                           subspace_count);
        });
    }
};

struct RerunDecodedCosineMany {
    template <auto Field>
    static void run(const uint8_t* codes, int64_t code_stride, int64_t count, int32_t subspace_count,
                    int32_t cluster_count, const float* partial_sums, const float* partial_magnitudes,
                    float query_magnitude_squared, float* out) {
        (kNeonOrders.*Field)(codes, code_stride, count, subspace_count, cluster_count, partial_sums,
                             partial_magnitudes, query_magnitude_squared, out);
        redo_nan_outputs(out, count, [&](int64_t k) {
            out[k] = kScalarTable.pq_decoded_cosine_similarity_f32_512(codes + k * code_stride, 0, subspace_count,
                                                                       cluster_count, partial_sums, partial_magnitudes,
                                                                       query_magnitude_squared);
        });
    }
};

// Whole tables: a row with a NaN entry is rebuilt by the scalar path's single-row builder (Row, or
// BestRow with best[m] when best is not null).
template <auto Row, auto BestRow>
struct RerunTable {
    template <auto Field>
    static void run(const float* const* codebooks, int32_t subspace_count, int32_t subvector_length,
                    int32_t cluster_count, const float* query, float* partial_sums, float* best) {
        (kNeonOrders.*Field)(codebooks, subspace_count, subvector_length, cluster_count, query, partial_sums, best);
        for (int32_t m = 0; m < subspace_count; ++m) {
            if (!row_has_nan(partial_sums, m, cluster_count)) continue;
            const int32_t query_offset = wrapping_mul_i32(m, subvector_length);
            if (best != nullptr)
                (kScalarTable.*BestRow)(codebooks[m], m, subvector_length, cluster_count, query, query_offset,
                                        partial_sums, best);
            else
                (kScalarTable.*Row)(codebooks[m], m, subvector_length, cluster_count, query, query_offset,
                                    partial_sums);
        }
    }
};

// f16 / bf16 rows against float32 queries: each NaN output again as the scalar path's ids form with that
// one row (the same query against the same widened row: no single call takes these operand types).
struct RerunWidenedMany {
    template <auto Field, auto Ids>
    static void run_with(int32_t preferred_width, const float* queries, int64_t query_stride, int64_t query_count,
                         const uint16_t* rows, int64_t row_stride, int64_t row_count, int32_t length, float* out,
                         int64_t out_stride) {
        (kNeonOrders.*Field)(preferred_width, queries, query_stride, query_count, rows, row_stride, row_count, length,
                             out, out_stride);
        for (int64_t i = 0; i < query_count; ++i) {
            float* const out_row = out + i * out_stride;
            redo_nan_outputs(out_row, row_count, [&](int64_t j) {
                (kScalarTable.*Ids)(preferred_width, queries + i * query_stride, rows, row_stride, &j, 1, length,
                                    out_row + j);
            });
        }
    }
};
template <auto Ids>
struct RerunWidenedManyBy {
    template <auto Field>
    static constexpr auto run = &RerunWidenedMany::run_with<Field, Ids>;
};

struct RerunWidenedIds {
    template <auto Field>
    static void run(int32_t preferred_width, const float* query, const uint16_t* rows, int64_t row_stride,
                    const int64_t* ids, int64_t id_count, int32_t length, float* out) {
        (kNeonOrders.*Field)(preferred_width, query, rows, row_stride, ids, id_count, length, out);
        redo_nan_outputs(out, id_count, [&](int64_t k) {
            (kScalarTable.*Field)(preferred_width, query, rows, row_stride, ids + k, 1, length, out + k);
        });
    }
};

// Integer results have no NaN: the neon order's results as they are.
struct RerunNone {
    template <auto Field>
    static constexpr auto run = kNeonOrders.*Field;
};

}  // namespace

constexpr PathTable kNeonTable = {
    OSTREL_EXT_PATH_NEON,
    "neon",
#define OSTREL_EXT_FN(name, audit, ret, params, args, order, ...) __VA_ARGS__::run<&PathTable::name>,
#include "ext/functions.def"
#undef OSTREL_EXT_FN
};

}  // namespace ostrel_simd::ext
