// Product quantization: whole partial-sum tables, code assembly, decoded cosine and 32-neighbour bulk
// scoring, each through one many-per-call ext function whose outputs have the single calls' bits.
#include <pybind11/stl.h>

#include <optional>
#include <vector>

#include "arrays.h"
#include "library.h"
#include "metric.h"
#include "module.h"
#include "typed.h"

namespace ostrel_py {
namespace {

using ostrel_search::Metric;

// The metric named (the index layer's parse_metric: the search program's names), cosine only where allowed.
Metric parse_metric(const std::string& metric, bool cosine_allowed) {
    // Left unset until the shared parser accepts the name. The && below reads it only after that
    // parser has returned true.
    Metric m;
    if (ostrel_search::parse_metric(metric, &m) && (m != Metric::cosine || cosine_allowed)) return m;
    // Reached both for an unknown name and for 'cosine' where it is not allowed, so the message
    // lists only the names this caller accepts.
    throw py::value_error("metric: expected " + std::string(cosine_allowed ? "'dot', 'l2' or 'cosine'" : "'dot' or 'l2'") +
                          ", got '" + metric + "'");
}

// A (subspaces, clusters) float table whose every row index m * clusters + code fits the int32 the
// C functions compute it in.
struct Table {
    In<float> v;
    // The two dimensions of v, narrowed once so the C calls take them directly. For 16 subspaces
    // of 256 clusters the largest index is 15 * 256 + 255 = 4095.
    int32_t subspaces, clusters;
};

// Builds a Table from a Python argument. The name is passed along so that errors mention the
// caller's own parameter.
Table take_table(const py::handle& obj, const char* name) {
    In<float> v = take<float>(obj, name, 2);
    const int32_t subspaces = as_int32(v.dim(0), (std::string(name) + ": subspace count").c_str());
    const int32_t clusters = as_int32(v.dim(1), (std::string(name) + ": cluster count").c_str());
    // Called for its range check alone; the result is dropped. Each dimension can fit an int32
    // while the product does not: 16777216 subspaces of 256 clusters make 2^32 entries. Narrowing
    // both dimensions first also keeps this int64 product from overflowing.
    as_int32(v.dim(0) * v.dim(1), (std::string(name) + ": entry count").c_str());
    return {v, subspaces, clusters};
}

// codes: (count, subspaces) uint8, one code per subspace.
In<uint8_t> take_codes(const py::handle& obj, const Table& table, const char* table_name) {
    In<uint8_t> codes = take<uint8_t>(obj, "codes", 2);
    // The C calls step through the codes using the table's subspace count, so a different row
    // width would pair codes with the wrong table rows or read past the end of the array.
    same(codes.dim(1), table.subspaces, "codes", "codes per vector", (std::string(table_name) + "'s rows").c_str());
    return codes;
}

// Calls score(codes, first, count) for every vector, with the GIL released, on codes that are all below
// the cluster count, so no lookup leaves its table row. With fewer than 256 clusters the codes are
// checked in private copies that the C calls then read (run_checked). Throws ValueError naming the
// first code out of range.
template <class Score>
void score_codes(const In<uint8_t>& codes, const Table& table, Score score) {
    const int64_t count = codes.dim(0), subspaces = table.subspaces;
    uint8_t bad_code = 0;
    // Flat position of the first bad code, counted across all the vectors; -1 means none was
    // found.
    int64_t bad = -1;
    {
        // The score callback runs inside this scope, so it may use only raw pointers and numbers,
        // not Python objects.
        py::gil_scoped_release nogil;
        // A uint8 code is at most 255, so with 256 or more clusters no code can be out of range.
        // The caller's array is then scored directly in a single call, with neither copy nor
        // check.
        if (table.clusters >= 256) score(codes.data, int64_t{0}, count);
        else
            bad = run_checked(codes.data, count, subspaces, &bad_code,
                              [&](uint8_t code) { return code < table.clusters; }, score);
    }
    // Tested after the scope above has taken the GIL back. The flat position is split into row and
    // column: with 8 subspaces, 19 is reported as codes[2, 3]. The division cannot be by zero,
    // because a bad code can exist only if rows have at least one entry.
    if (bad >= 0)
        throw py::value_error("codes: codes[" + std::to_string(bad / subspaces) + ", " +
                              std::to_string(bad % subspaces) + "] = " + std::to_string(bad_code) +
                              " is not below the cluster count " + std::to_string(table.clusters));
}

// Validates shapes and integer ranges first, then allocates the outputs, then makes one C call
// that fills the whole table. The result is a single array or a (table, best) pair, depending on
// with_best.
ArrayOrPairResult<float> partial_sums_table(const ArrayArg<float>& codebooks, const ArrayArg<float>& query,
                                            const std::string& metric, bool with_best) {
    const Metric which = parse_metric(metric, false);
    const In<float> books = take<float>(codebooks, "codebooks", 3);
    const In<float> q = take<float>(query, "query", 1);
    const int64_t subspaces = books.dim(0), clusters = books.dim(1), sub_length = books.dim(2);
    // The query is the subvectors laid end to end: 8 subspaces of length 16 need a query of 128
    // floats.
    same(q.dim(0), subspaces * sub_length, "query", "length", "subspaces x subvector length of codebooks");
    const int32_t m32 = as_int32(subspaces, "codebooks: subspace count");
    const int32_t k32 = as_int32(clusters, "codebooks: cluster count");
    const int32_t s32 = as_int32(sub_length, "codebooks: subvector length");
    // This and the next two calls only check ranges. The factors fitting an int32 does not mean
    // their products do.
    as_int32(subspaces * sub_length, "query: length");
    as_int32(subspaces * clusters, "codebooks: table entry count");
    as_int32(clusters * sub_length, "codebooks: floats per codebook");  // the builders' centroid offsets
    // Only the chosen metric's function is required, so the absence of the other one does not stop
    // this call. A missing function raises here, before any output is allocated.
    const auto f = which == Metric::dot
                       ? require(functions().ostrel_partial_sums_dot_table_f32_512, "ostrel_partial_sums_dot_table_f32_512")
                       : require(functions().ostrel_partial_sums_euclidean_table_f32_512,
                                 "ostrel_partial_sums_euclidean_table_f32_512");
    // The builder takes one pointer per subspace rather than a single block. With 256 clusters of
    // length 4, subspace 2 starts 2 * 256 * 4 = 2048 floats in; this arithmetic needs codebooks to
    // be contiguous in row-major order.
    std::vector<const float*> books_by_subspace(static_cast<size_t>(subspaces));
    for (int64_t m = 0; m < subspaces; ++m) books_by_subspace[static_cast<size_t>(m)] = books.data + m * clusters * sub_length;
    py::array_t<float> table({subspaces, clusters});
    // Zero length when the best values are not wanted. In that case b is null and this array is
    // neither written nor returned.
    py::array_t<float> best(with_best ? subspaces : 0);
    // Both output pointers are fetched while the GIL is held, since mutable_data() inspects the
    // Python array and throws if it is not writeable.
    float* t = table.mutable_data();
    float* b = with_best ? best.mutable_data() : nullptr;
    {
        py::gil_scoped_release nogil;
        f(books_by_subspace.data(), m32, s32, k32, q.data, t, b);
    }
    if (with_best) return {py::make_tuple(table, best)};
    return {std::move(table)};
}

// Each result sums one table entry per subspace: with 4 clusters, the codes {1, 3} select entries
// 0 * 4 + 1 = 1 and 1 * 4 + 3 = 7. The range check on the codes happens inside score_codes, so an
// error there discards out.
py::array_t<float> assemble(const ArrayArg<float>& table, const ArrayArg<uint8_t>& codes) {
    const Table t = take_table(table, "table");
    const In<uint8_t> c = take_codes(codes, t, "table");
    const auto f = require(functions().ostrel_assemble_and_sum_f32_512_many, "ostrel_assemble_and_sum_f32_512_many");
    py::array_t<float> out(c.dim(0));
    float* o = out.mutable_data();
    // The codes parameter hides the NumPy argument of the same name, and must be used instead of
    // c.data: it may point to a checked private copy. The vector index first places the results of
    // this call within out.
    score_codes(c, t, [&](const uint8_t* codes, int64_t first, int64_t count) {
        // Vectors are packed back to back, so the number of codes per vector is also the step from
        // one vector to the next.
        f(t.v.data, t.clusters, codes, t.subspaces, count, t.subspaces, o + first);
    });
    return out;
}

// Works like assemble, but the scorer also reads a second table of squared centroid magnitudes and
// the query's squared magnitude.
py::array_t<float> decoded_cosine(const ArrayArg<float>& table, const ArrayArg<float>& magnitudes,
                                  const ArrayArg<uint8_t>& codes, double query_magnitude_squared) {
    const Table t = take_table(table, "table");
    const In<float> mags = take<float>(magnitudes, "magnitudes", 2);
    // One code selects an entry in both tables, so magnitudes must have exactly the table's shape.
    // The code check in score_codes then covers lookups in both.
    same(mags.dim(0), t.subspaces, "magnitudes", "rows", "table's rows");
    same(mags.dim(1), t.clusters, "magnitudes", "columns", "table's columns");
    const In<uint8_t> c = take_codes(codes, t, "table");
    const auto f = require(functions().ostrel_pq_decoded_cosine_similarity_f32_512_many,
                           "ostrel_pq_decoded_cosine_similarity_f32_512_many");
    const float qms = to_f32(query_magnitude_squared);
    py::array_t<float> out(c.dim(0));
    float* o = out.mutable_data();
    score_codes(c, t, [&](const uint8_t* codes, int64_t first, int64_t count) {
        f(codes, t.subspaces, count, t.subspaces, t.clusters, t.v.data, mags.data, qms, o + first);
    });
    return out;
}

// 16-bit tables: (subspaces, 256) uint16, all 512 bytes of each read by the scorer.
In<uint16_t> take_u16_tables(const py::handle& obj, const char* name, int64_t subspaces) {
    In<uint16_t> t = take<uint16_t>(obj, name, 2);
    // With 256 entries, which is 512 bytes, every possible uint8 code has an entry. That is why
    // bulk_scores passes its blocks on without checking the codes as score_codes does.
    same(t.dim(1), 256, name, "entries per table", "256");
    same(t.dim(0), subspaces, name, "tables", "the subspaces of blocks");
    return t;
}

// Settles the metric and its optional arguments before allocating, then takes one of two call
// shapes: cosine passes a second set of tables and three more floats, while dot and l2 share a
// signature.
py::array_t<float> bulk_scores(const ArrayArg<uint8_t>& blocks, const ArrayArg<uint16_t>& tables, double delta,
                               double base, const std::string& metric, const OptionalArrayArg<uint16_t>& magnitudes,
                               std::optional<double> magnitude_delta, std::optional<double> magnitude_base,
                               std::optional<double> query_magnitude_squared) {
    const Metric which = parse_metric(metric, true);
    const In<uint8_t> b = take<uint8_t>(blocks, "blocks", 3);
    same(b.dim(2), 32, "blocks", "neighbours per block", "32");
    const int64_t block_count = b.dim(0), subspaces = b.dim(1);
    const int32_t m32 = as_int32(subspaces, "blocks: subspace count");
    const In<uint16_t> t = take_u16_tables(tables, "tables", subspaces);
    const bool cosine = which == Metric::cosine;
    // An optional tests true when it holds a value, whatever that value is, so an explicit
    // magnitude_base of 0.0 counts as given.
    const bool any_magnitude = !magnitudes.is_none() || magnitude_delta || magnitude_base || query_magnitude_squared;
    if (!cosine && any_magnitude)
        throw py::value_error("magnitudes: the magnitude arguments belong to metric 'cosine' only");
    // All four are needed together. This check is also what makes it valid to dereference the
    // optionals in the cosine branch.
    if (cosine && (magnitudes.is_none() || !magnitude_delta || !magnitude_base || !query_magnitude_squared))
        throw py::value_error("magnitudes: metric 'cosine' needs magnitudes, magnitude_delta, magnitude_base and "
                              "query_magnitude_squared");
    // Flat output with 32 scores for every block, padding neighbours included: 3 blocks give 96
    // floats, and neighbour 5 of block 2 is at 69.
    py::array_t<float> out(block_count * 32);
    float* o = out.mutable_data();
    // Bytes from one block to the next, at one byte per code: 8 subspaces make 256.
    const int64_t stride = subspaces * 32;
    const float d = to_f32(delta), c = to_f32(base);
    if (cosine) {
        const auto f = require(functions().ostrel_bulk_quantized_shuffle_cosine_f32_512_many,
                               "ostrel_bulk_quantized_shuffle_cosine_f32_512_many");
        const In<uint16_t> mags = take_u16_tables(magnitudes, "magnitudes", subspaces);
        const float md = to_f32(*magnitude_delta), mb = to_f32(*magnitude_base), qms = to_f32(*query_magnitude_squared);
        // Released only after the arguments are converted, as that work touches Python objects.
        // Being the last local declared, it is destroyed first, so the GIL is held again before
        // the other locals go. Returning out moves it or builds it in place, which changes no
        // reference count.
        py::gil_scoped_release nogil;
        f(b.data, stride, block_count, m32, t.data, mags.data, o, d, c, md, mb, qms);
        return out;
    }
    const auto f = which == Metric::dot ? require(functions().ostrel_bulk_quantized_shuffle_dot_f32_512_many,
                                                   "ostrel_bulk_quantized_shuffle_dot_f32_512_many")
                                         : require(functions().ostrel_bulk_quantized_shuffle_euclidean_f32_512_many,
                                                   "ostrel_bulk_quantized_shuffle_euclidean_f32_512_many");
    py::gil_scoped_release nogil;
    f(b.data, stride, block_count, m32, t.data, o, d, c);
    return out;
}

}  // namespace

// Each def here takes one of the slots that make_functions_picklable has for module functions, and
// its docstring is copied to the rebound function.
void register_pq(py::module_& m) {
    using namespace py::literals;
    // The argument names are matched to the C++ parameters by position, so the two lists must stay
    // in the same order.
    m.def("partial_sums_table", &partial_sums_table, "codebooks"_a, "query"_a, "metric"_a = "l2",
          py::kw_only(), "with_best"_a = false,
          R"(The whole PQ partial-sum table of one query, by one call of
ostrel_partial_sums_dot_table_f32_512 (metric 'dot') or ostrel_partial_sums_euclidean_table_f32_512
('l2': squared distances). Row m has the bits of the core's calculate_partial_sums_{dot,euclidean}_f32_512
for subspace m, and best[m] those of the best builders (largest dot, smallest distance).

Parameters
----------
codebooks : numpy.ndarray of float32, shape (M, K, s)
    Centroid c of subspace m at codebooks[m, c].
query : numpy.ndarray of float32, shape (M * s,)
metric : {'l2', 'dot'}
with_best : bool
    Also return each row's best entry.

Returns
-------
table : numpy.ndarray of float32, shape (M, K)
best : numpy.ndarray of float32, shape (M,)
    Only when with_best is true: then (table, best).)");
    m.def("assemble", &assemble, "table"_a, "codes"_a,
          R"(Table sums of code arrays, by one call of ostrel_assemble_and_sum_f32_512_many: out[k] has
the bits of assemble_and_sum_f32_512(table, K, codes[k], 0, M).

Parameters
----------
table : numpy.ndarray of float32, shape (M, K)
codes : numpy.ndarray of uint8, shape (n, M)
    Every code below K.

Returns
-------
numpy.ndarray of float32, shape (n,))");
    m.def("decoded_cosine", &decoded_cosine, "table"_a, "magnitudes"_a, "codes"_a, "query_magnitude_squared"_a,
          R"(Decoded cosines of code arrays (larger is nearer), by one call of
ostrel_pq_decoded_cosine_similarity_f32_512_many: out[k] has the bits of
pq_decoded_cosine_similarity_f32_512(codes[k], 0, M, K, table, magnitudes, query_magnitude_squared).

Parameters
----------
table : numpy.ndarray of float32, shape (M, K)
    The query's dot-product partial sums.
magnitudes : numpy.ndarray of float32, shape (M, K)
    Squared centroid magnitudes.
codes : numpy.ndarray of uint8, shape (n, M)
    Every code below K.
query_magnitude_squared : float
    Rounded to the nearest float32.

Returns
-------
numpy.ndarray of float32, shape (n,))");
    // The None defaults reach bulk_scores as an absent array and empty optionals, which is how it
    // tells omitted arguments from given ones. The metric has no default, so callers must name it.
    m.def("bulk_scores", &bulk_scores, "blocks"_a, "tables"_a, "delta"_a, "base"_a, "metric"_a, py::kw_only(),
          "magnitudes"_a = py::none(), "magnitude_delta"_a = py::none(), "magnitude_base"_a = py::none(),
          "query_magnitude_squared"_a = py::none(),
          R"(Scores of 32 neighbours per block from 16-bit tables, by one call of the _many form of
bulk_quantized_shuffle_{dot,euclidean,cosine}_f32_512: scores[32 * b + j] has the bits of neighbour j of
block b. Every metric's score grows as the neighbour gets nearer: 'dot' (v + 1) * 0.5, 'l2' the 14-bit
reciprocal of v + 1 (unlike l2sq_many, larger is nearer), 'cosine' the decoded cosine.

Parameters
----------
blocks : numpy.ndarray of uint8, shape (B, M, 32)
    As transpose_codes() makes them.
tables : numpy.ndarray of uint16, shape (M, 256)
    As quantize_tables() makes them.
delta, base : float
    The tables' step and base (rounded to float32, as every float argument).
metric : {'dot', 'l2', 'cosine'}
magnitudes : numpy.ndarray of uint16, shape (M, 256), optional
    'cosine' only, with magnitude_delta, magnitude_base and query_magnitude_squared.
magnitude_delta, magnitude_base, query_magnitude_squared : float, optional

Returns
-------
numpy.ndarray of float32, shape (32 * B,)
    The scores of padding neighbours (past the last real vector of the last block) are to be ignored.)");
}

}  // namespace ostrel_py
