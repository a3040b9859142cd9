// Differential fuzzing of the many-per-call functions against the single calls of the same path. Each
// input picks a path this CPU runs (every path's table is linked in), a function and its shape: query,
// row, id, code-array and block counts (0 .. 40, sometimes negative), lengths -2 .. 80 of every dispatch
// class, preferred widths, strides (tight or longer), ids in any order with repeats. Inputs, ids and
// codes are exact-size heap buffers, so a read past any of them is an AddressSanitizer report; every
// output slot is either the single call's result (NaN equals NaN) or untouched.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ext/dispatch/path_table.h"
#include "fuzz_input.h"

namespace {

using ostrel_fuzz::Buffer;
using ostrel_fuzz::Input;
using ostrel_simd::ext::PathTable;

// Fills the expected and the actual array before a call. The checks later replace just the
// expected slots that have a single-call result, so a library write anywhere else differs from
// 12345 and is reported.
constexpr float kSentinel = 12345.0f;

// Usable tables are packed at the front, so the null entries stay outside the drawn range: with
// AVX2 and FMA but no AVX-512, n ends at 2 and the index is drawn from 0 .. 1. A table must pass
// its CPU check before it joins, because running its code on a lesser CPU could raise an illegal
// instruction.
const PathTable* pick_path(Input& in) {
    const PathTable* tables[3] = {&ostrel_simd::ext::kScalarTable, nullptr, nullptr};
    size_t n = 1;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) tables[n++] = &ostrel_simd::ext::kAvx2Table;
    if (ostrel_test::cpu_has_avx512()) tables[n++] = &ostrel_simd::ext::kAvx512Table;
    return tables[in.integer<size_t>(0, n - 1)];
}

// About one draw in sixteen gives 0 down to -3, the rest 0 .. 40. Callers hand the raw value to
// the library and size buffers from a copy clamped at zero.
int64_t count(Input& in) {
    return in.integer<int32_t>(0, 15) == 0 ? -in.integer<int64_t>(0, 3) : in.integer<int64_t>(0, 40);
}

// Compares whole arrays, including stride gaps and the spare last slot. Both must have the same
// length, which holds because callers create one as a copy of the other.
void check_outputs(const char* what, const std::vector<float>& want, const std::vector<float>& got) {
    for (size_t k = 0; k < want.size(); ++k) ostrel_fuzz::expect_same(what, want[k], got[k]);
}

void fuzz_dense(Input& in, const PathTable& t, bool dot) {
    const int32_t widths[] = {512, 256, 128, 64, 0};
    const int32_t width = in.pick(widths);
    const int32_t length = in.integer<int32_t>(-2, 80);
    // At least two floats per slice keeps strides and buffer sizes positive for lengths -2 .. 1.
    const int64_t span = std::max(length, 2);
    const int64_t queries = count(in), rows = count(in);
    const int64_t query_stride = span + in.integer<int64_t>(0, 3), row_stride = span + in.integer<int64_t>(0, 3);
    // The clamped q and r size the buffers and bound the loops; the calls still get the possibly
    // negative queries and rows.
    const int64_t q = std::max<int64_t>(queries, 0), r = std::max<int64_t>(rows, 0);
    // Exactly what the last query and row may read.
    const Buffer<float> qv =
        ostrel_fuzz::consume_floats(in, static_cast<size_t>(q == 0 ? 0 : (q - 1) * query_stride + span));
    // The last row has no stride padding after it. With length 8, row_stride 10 and 3 rows this is
    // 2 * 10 + 8 = 28 floats, not 30.
    const Buffer<float> rv =
        ostrel_fuzz::consume_floats(in, static_cast<size_t>(r == 0 ? 0 : (r - 1) * row_stride + span));
    // Taken from the same table as the bulk function, so both sides run the same path and must
    // agree in every bit.
    const auto single = dot ? t.dot_product_f32 : t.euclidean_f32;
    const auto score = [&](const float* a, const float* b) {
        return single(width, a, 0, b, 0, length);
    };
    if (in.flag()) {
        // With q = 2, r = 3 and out_stride 5, results belong in slots 0 .. 2 and 5 .. 7 of 11;
        // slots 3, 4 and 8 .. 10 must keep the sentinel.
        const int64_t out_stride = r + in.integer<int64_t>(0, 2);
        std::vector<float> got(static_cast<size_t>(q * out_stride + 1), kSentinel), want(got);
        (dot ? t.dot_product_f32_many : t.euclidean_f32_many)(width, qv.data(), query_stride, queries, rv.data(),
                                                              row_stride, rows, length, got.data(), out_stride);
        for (int64_t i = 0; i < q; ++i)
            for (int64_t j = 0; j < r; ++j)
                want[static_cast<size_t>(i * out_stride + j)] =
                    score(qv.data() + i * query_stride, rv.data() + j * row_stride);
        check_outputs(dot ? "dot_product_f32_many" : "euclidean_f32_many", want, got);
    } else if (r > 0 && q > 0) {
        // This branch needs at least one row, or the id range 0 .. r - 1 would be empty, and one
        // query, because the ids call scores the first one.
        const int64_t ids = count(in);
        Buffer<int64_t> id(static_cast<size_t>(std::max<int64_t>(ids, 0)));
        for (size_t k = 0; k < id.size(); ++k) id[k] = in.integer<int64_t>(0, r - 1);
        std::vector<float> got(id.size() + 1, kSentinel), want(got);
        (dot ? t.dot_product_f32_ids : t.euclidean_f32_ids)(width, qv.data(), rv.data(), row_stride, id.data(), ids,
                                                            length, got.data());
        // Output k belongs to position k in the id list, not to the row number, so a repeated id
        // must give the same score in each of its slots.
        for (size_t k = 0; k < id.size(); ++k) want[k] = score(qv.data(), rv.data() + id[k] * row_stride);
        check_outputs(dot ? "dot_product_f32_ids" : "euclidean_f32_ids", want, got);
    }
}

// Compares the bulk code-assembly and decoded-cosine calls with one single call per code row. At
// least one cluster is drawn so that a valid code exists, and at most 256 so that the largest
// code, 255, fits in a byte.
void fuzz_assemble(Input& in, const PathTable& t) {
    const int32_t subspaces = in.integer<int32_t>(-2, 70), clusters = in.integer<int32_t>(1, 256);
    const int64_t codes = count(in), span = std::max(subspaces, 0);
    const int64_t stride = span + in.integer<int64_t>(0, 3), n = std::max<int64_t>(codes, 0);
    const size_t entries = static_cast<size_t>(std::max(subspaces, 0) * clusters);
    const Buffer<float> table = ostrel_fuzz::consume_floats(in, entries),
                        magnitudes = ostrel_fuzz::consume_floats(in, entries);
    Buffer<uint8_t> code(static_cast<size_t>(n == 0 ? 0 : (n - 1) * stride + span));
    // Codes stay below clusters, so every lookup m * clusters + code lands inside the tables;
    // stride padding is filled the same way.
    for (size_t k = 0; k < code.size(); ++k) code[k] = static_cast<uint8_t>(in.integer<int32_t>(0, clusters - 1));
    const float qms = in.value();
    std::vector<float> sums(static_cast<size_t>(n) + 1, kSentinel), cosines(sums), want_sums(sums), want_cosines(sums);
    t.assemble_and_sum_f32_512_many(table.data(), clusters, code.data(), stride, codes, subspaces, sums.data());
    t.pq_decoded_cosine_similarity_f32_512_many(code.data(), stride, codes, subspaces, clusters, table.data(),
                                                magnitudes.data(), qms, cosines.data());
    for (int64_t k = 0; k < n; ++k) {
        // The single calls take a 32-bit offset. The largest here is 39 * 73 = 2847, so the
        // narrowing loses nothing.
        const auto offset = static_cast<int32_t>(k * stride);
        want_sums[static_cast<size_t>(k)] =
            t.assemble_and_sum_f32_512(table.data(), clusters, code.data(), offset, subspaces);
        want_cosines[static_cast<size_t>(k)] = t.pq_decoded_cosine_similarity_f32_512(
            code.data(), offset, subspaces, clusters, table.data(), magnitudes.data(), qms);
    }
    check_outputs("assemble_and_sum_f32_512_many", want_sums, sums);
    check_outputs("pq_decoded_cosine_similarity_f32_512_many", want_cosines, cosines);
}

// Compares a whole-table build with one row builder call per subspace.
void fuzz_table(Input& in, const PathTable& t, bool dot) {
    const int32_t subspaces = in.integer<int32_t>(0, 8), length = in.integer<int32_t>(1, 40);
    const int32_t clusters = in.integer<int32_t>(0, 40);
    std::vector<Buffer<float>> books;
    std::vector<const float*> codebooks;
    for (int32_t m = 0; m < subspaces; ++m)
        books.push_back(ostrel_fuzz::consume_floats(in, static_cast<size_t>(clusters * length)));
    // These pointers refer to heap arrays owned by books, which therefore has to outlive the calls
    // below.
    for (const auto& b : books) codebooks.push_back(b.data());
    const Buffer<float> query = ostrel_fuzz::consume_floats(in, static_cast<size_t>(subspaces * length));
    const bool with_best = in.flag();
    std::vector<float> got(static_cast<size_t>(subspaces * clusters) + 1, kSentinel), want(got);
    // Without best values neither array is written, so both stay at the sentinel and the final
    // comparison still holds.
    std::vector<float> got_best(static_cast<size_t>(subspaces) + 1, kSentinel), want_best(got_best);
    (dot ? t.partial_sums_dot_table_f32_512 : t.partial_sums_euclidean_table_f32_512)(
        codebooks.data(), subspaces, length, clusters, query.data(), got.data(), with_best ? got_best.data() : nullptr);
    for (int32_t m = 0; m < subspaces; ++m) {
        // Each subspace has its own codebook starting at centroid 0, while the query is one array,
        // so only the query offset moves, by m * length. Row m goes to want at m * clusters.
        const float* book = codebooks[static_cast<size_t>(m)];
        if (with_best)
            (dot ? t.calculate_partial_sums_best_dot_f32_512 : t.calculate_partial_sums_best_euclidean_f32_512)(
                book, m, length, clusters, query.data(), m * length, want.data(), want_best.data());
        else
            (dot ? t.calculate_partial_sums_dot_f32_512 : t.calculate_partial_sums_euclidean_f32_512)(
                book, m, length, clusters, query.data(), m * length, want.data());
    }
    check_outputs(dot ? "partial_sums_dot_table_f32_512" : "partial_sums_euclidean_table_f32_512", want, got);
    check_outputs("table best values", want_best, got_best);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const PathTable& t = *pick_path(in);
    // The draws are consumed in a fixed order: float mode, path, function, then the shape and
    // data. Changing that order gives saved corpus inputs a different meaning.
    switch (in.integer<int32_t>(0, 4)) {
        case 0:
            fuzz_dense(in, t, true);
            break;
        case 1:
            fuzz_dense(in, t, false);
            break;
        case 2:
            fuzz_assemble(in, t);
            break;
        case 3:
            fuzz_table(in, t, true);
            break;
        default:
            fuzz_table(in, t, false);
            break;
    }
    return 0;
}
