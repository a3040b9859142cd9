// The index classes FlatIndex and PQIndex over the index layer (src/index), with the conventions of
// the usual Python vector indexes (add, search(q, k) -> (distances, ids), save / load).
#include "flat_index.h"
#include "index_binding.h"
#include "module.h"
#include "pq_index.h"

namespace ostrel_py {
namespace {

using ostrel_search::ElementType;
using ostrel_search::Matrix;

// The rows of a FlatIndex of a typed element type (and, for u8, i8 and b1, its queries), checked and copied.
std::vector<uint8_t> rows_of(const py::handle& obj, const char* name, const ostrel_search::FlatIndex& index,
                             int64_t* rows) {
    // Type and width come from the index itself, so added rows and queries are held to the same
    // layout.
    return typed_rows_of(obj, name, index.element_type(), index.dim(), rows);
}

// Returns the untyped py::array so that one variable can hold whichever distance dtype the index
// needs. The memory is not initialised; the search has to fill it.
template <class T>
py::array typed_results(const std::vector<int64_t>& shape) { return py::array_t<T>(shape); }

constexpr const char* kFlatDoc = R"(Exact k-nearest-neighbour search over every added vector.

Scores are the ext library's exact kernels at the 512-bit order (the same bits on every CPU), ranked
by a total order (equal scores: the smaller id first), so results do not depend on the CPU or on the
thread count, and equal the ``exact`` path of ``ostrel-search`` on the same data.

Parameters
----------
dim : int
    The vectors' dimension, 1 to 65536.
metric : {'l2', 'dot', 'cosine'}
    'l2': squared Euclidean distance, smaller is nearer; 'dot': inner product, larger is nearer;
    'cosine': cosine similarity, larger is nearer (a zero vector has none: NaN, ranked last).
threads : int, optional
    Worker threads (default: every CPU this process may use).)";

constexpr const char* kFlatAddDoc = R"(Appends vectors; their ids continue from ntotal.

Parameters
----------
x : numpy.ndarray, shape (n, dim)
    dtype f32: float32 (any memory layout), every value finite. Otherwise C-contiguous rows of the
    index's dtype, stored as they are: f16 float16, bf16 uint16 (bf16 bit patterns), u8 uint8, i8
    int8 (f16 and bf16 values finite), b1 uint8 of (dim + 7) // 8 packed bytes (numpy.packbits order).

Raises
------
TypeError
    x does not have the dtype the index's rows need (the message names it).
ValueError
    Wrong shape, or a value that is not finite.)";

// By the memory formula in this text, dim 128 with 16 subspaces takes 528 bytes a vector for f32
// and 272 for f16 or bf16.
constexpr const char* kPqDoc = R"(Product-quantization search: approximate scores from one code byte per subspace.

``train`` learns 256 centroids per subspace (k-means on a seeded sample), ``add`` encodes vectors,
``search`` scores every code from the query's partial-sum table and keeps the best, optionally
re-scoring the best ``rerank`` exactly. The training, codes and results equal ``ostrel-search``'s PQ
paths on the same data and settings (``--subspaces``, ``--train``, ``--iterations``, ``--seed``).
The index keeps the added vectors beside their codes (for the exact rerank, and the cosine's
magnitudes): n * (4 * dim + subspaces) bytes (2 * dim for f16 and bf16).

Parameters
----------
dim : int
    The vectors' dimension.
subspaces : int
    Sub-vectors per vector (one code byte each); must divide dim.
metric : {'l2', 'dot', 'cosine'}
    As for FlatIndex.
dtype : {None, 'f32', 'f16', 'bf16'}, optional
    The kept vectors' element type (None: 'f32'). 'f16' (numpy.float16) and 'bf16' (numpy.uint16 bf16
    bit patterns) halve the kept bytes; they are trained on and encoded as their exactly widened
    float32 values, the queries stay float32, and every result equals the float32 index's over the
    widened vectors.
sample : int, optional
    Training vectors drawn from train()'s input (default 16384; all of them when fewer).
iterations : int, optional
    k-means iterations, 1 to 1000 (default 8).
seed : int, optional
    Seed of the training sample and of k-means (default 1).
threads : int, optional
    Worker threads (default: every CPU this process may use).)";

constexpr const char* kPqAddDoc = R"(Appends vectors; their ids continue from ntotal.

Parameters
----------
x : numpy.ndarray, shape (n, dim)
    Of the index's dtype: float32 (any memory layout), or C-contiguous float16 (f16) or uint16 bf16
    patterns (bf16); copied into the index. Every value must be finite.

Raises
------
TypeError
    x does not have the index's dtype (the message names it).
ValueError
    Wrong shape, a value that is not finite, or the index is not trained.)";

}  // namespace

// Both classes are Handle instantiations: bind_common and bind_load add the members they share,
// and the code here adds the constructor, dtype, add and search, plus training for PQIndex. Bodies
// check and copy their arguments with the GIL held, then hand a lambda to the handle, which drops
// the GIL and takes the lock around it.
void register_indexes(py::module_& m) {
    using Flat = Handle<ostrel_search::FlatIndex>;
    py::class_<Flat> flat(m, "FlatIndex", kFlatDoc);
    // The type is resolved first because it decides which metric names are valid.
    flat.def(py::init([](int32_t dim, const std::string& metric, ElementTypeName dtype, const ThreadCount& threads) {
                 const ElementType type = index_dtype_of(dtype.value);
                 // The default metric is 'l2', so dtype='b1' on its own raises here; the caller
                 // has to name 'hamming' as well.
                 if (type == ElementType::b1 && metric != "hamming")
                     throw py::value_error("metric: dtype='b1' scores Hamming distances: expected metric='hamming', got '" +
                                           metric + "'");
                 // The reverse pairing is refused too, so past this point 'hamming' and b1 occur
                 // together or not at all.
                 if (type != ElementType::b1 && metric == "hamming")
                     throw py::value_error("metric: 'hamming' needs dtype='b1' (packed bits), got dtype='" +
                                           std::string(ostrel_search::element_type_name(type)) + "'");
                 // For b1 the l2 value just fills the constructor's metric argument. metric_text
                 // looks at the element type first, so Python still sees 'hamming'.
                 const ostrel_search::Metric m = type == ElementType::b1 ? ostrel_search::Metric::l2 : metric_of(metric);
                 // Handle contains a shared_mutex and can be neither copied nor moved, so the
                 // factory returns a unique_ptr, which is also the holder py::class_ uses by
                 // default.
                 return std::make_unique<Flat>(std::make_unique<ostrel_search::FlatIndex>(dim, m, type),
                                              threads_of(threads));
             }),
             py::arg("dim"), py::arg("metric") = "l2", py::kw_only(), py::arg("dtype") = py::none(),
             py::arg("threads") = py::none());
    // The name is kept as a bare pointer inside the __repr__ lambda, so it must live as long as
    // the module; a string literal does.
    bind_common(flat, "FlatIndex");
    // Read without the lock, like dim: the type is given at construction, and add does not set it.
    flat.def_property_readonly(
            "dtype", [](const Flat& h) { return std::string(ostrel_search::element_type_name(h.index->element_type())); },
            "str: the rows' element type: 'f32', 'f16', 'bf16', 'u8', 'i8' or 'b1'.")
        .def(
            "add",
            [](Flat& h, const ArrayArg<DenseVectors>& x) {
                // float32 rows take the Matrix route, which accepts any strides; the other types
                // go through the byte copy below.
                if (h.index->element_type() == ElementType::f32) {
                    const ArrayArg<float> f{x.value};
                    // The handle's thread count is passed in but left unnamed, as this add takes
                    // just the pointer and the row count.
                    h.update(f, [](auto& i, const Matrix& rows, int) { i.add(rows.data.data(), rows.rows); });
                    return;
                }
                int64_t n = 0;
                // The copy is finished before exclusive() releases the GIL, so another Python
                // thread changing x cannot affect what is stored.
                const std::vector<uint8_t> rows = rows_of(x.value, "x", *h.index, &n);
                // Capturing by reference works because exclusive() returns after the lambda has
                // run, while rows and n are still alive. Running searches finish first, since they
                // hold the lock shared.
                h.exclusive([&](ostrel_search::FlatIndex& i) {
                    i.add_typed(rows.data(), n);
                    return 0;
                });
            },
            py::arg("x"), kFlatAddDoc)
        .def(
            "search",
            [](const Flat& h, const ArrayArg<DenseQueries>& q, int64_t k)
                -> std::tuple<ArrayResult<FlatDistances>, ArrayResult<int64_t>> {
                // Three cases follow: f32 uses Handle::search, f16 and bf16 take float32 queries
                // against typed rows, and u8, i8 and b1 take queries in the rows' own type.
                const ElementType type = h.index->element_type();
                if (type == ElementType::f32) {
                    const ArrayArg<float> f{q.value};
                    // Handle::search does the whole job here: it copies q, checks k and memory,
                    // allocates the results and holds the shared lock around this lambda.
                    const Results r = h.search(f, k, [](const auto& i, const Matrix& queries, int threads, const auto& out) {
                        i.search(queries, threads, out);
                    });
                    // Rewraps the pair so that both paths return the same declared type, whose
                    // distance dtype varies with the index.
                    return {{std::get<0>(r)}, {std::get<1>(r)}};
                }
                // f16 / bf16: float32 queries (checked and copied as the float32 index's); else the rows' type.
                Matrix floats;
                // Either floats or bytes is filled, never both; nq holds the row count in both
                // cases.
                std::vector<uint8_t> bytes;
                int64_t nq = 0;
                if (ostrel_search::is_half(type)) {
                    // matrix_of also checks the column count against dim, so half-type indexes
                    // accept float32 queries of any memory layout.
                    floats = matrix_of(ArrayArg<float>{q.value}, "q", h.index->dim());
                    nq = floats.rows;
                } else {
                    bytes = rows_of(q.value, "q", *h.index, &nq);
                }
                // Checked after the queries, as in Handle::search, so when both are wrong the
                // error is about q.
                const int32_t kk = k_of(k);
                // Read before shared() drops the GIL, because the threads setter changes this
                // field under the GIL and not under the lock.
                const int workers = h.threads;
                // The constant is 4 above the 20 in Handle::search because a distance can take 8
                // bytes here instead of 4. With 1,000 queries, k 10 and 8 workers this asks for
                // (24 + 64) * 10,000 = 880,000 bytes.
                check_memory((24.0 + 8.0 * workers) * static_cast<double>(nq) * kk,
                             "search: the results of " + std::to_string(nq) + " queries x k " + std::to_string(kk));
                const std::vector<int64_t> shape{nq, kk};
                py::array distances;
                // The index chooses the distance type from its settings. The array's dtype must
                // match it, because search_typed receives the buffer as an untyped pointer and
                // could not notice a wrong element size.
                switch (h.index->distance_type()) {
                    case ostrel_search::DistanceType::f32: distances = typed_results<float>(shape); break;
                    case ostrel_search::DistanceType::f64: distances = typed_results<double>(shape); break;
                    case ostrel_search::DistanceType::i64: distances = typed_results<int64_t>(shape); break;
                    case ostrel_search::DistanceType::u64: distances = typed_results<uint64_t>(shape); break;
                }
                py::array_t<int64_t> ids(shape);
                // Holds raw pointers into the two arrays, which this frame keeps alive. They are
                // fetched here because mutable_data() works on Python objects and needs the GIL.
                const ostrel_search::TypedResultsOut out{kk, distances.mutable_data(), ids.mutable_data()};
                // Relies on an unfilled Matrix having rows 0, which sends the u8, i8 and b1 cases
                // to bytes. A half-type search with no queries also lands on the empty bytes, with
                // nq 0.
                const void* queries = floats.rows > 0 ? static_cast<const void*>(floats.data.data()) : bytes.data();
                // The shared lock lets several searches run at once and keeps add out until they
                // finish. No Python object may be touched inside, since the GIL is released.
                h.shared([&](const ostrel_search::FlatIndex& i) {
                    i.search_typed(queries, nq, workers, out);
                    return 0;
                });
                return {{distances}, {ids}};
            },
            py::arg("q"), py::arg("k"),
            R"(The k nearest added vectors of every query, best first.

Parameters
----------
q : numpy.ndarray, shape (nq, dim)
    The queries: float32 for dtype f32 (any memory layout), f16 and bf16; for u8, i8 and b1 a
    C-contiguous array of the rows' dtype (uint8, int8, packed uint8 of (dim + 7) // 8 bytes).
k : int
    Neighbours per query, at least 1.

Returns
-------
distances : numpy.ndarray, shape (nq, k)
    'l2': squared distances (ascending); 'dot', 'cosine': similarities (descending); 'hamming':
    differing bits (ascending). float32 for f32, f16 and bf16 (the float32 functions' results on the
    widened rows); int64 exact sums for u8 and i8 with 'l2' or 'dot', float64 for their 'cosine';
    uint64 for b1. Ranks beyond ntotal hold NaN (float types), the largest int64 ('l2') or the smallest
    int64 ('dot'), the largest uint64 (b1): the value that ranks last.
ids : numpy.ndarray of int64, shape (nq, k)
    The neighbours' ids; -1 beyond ntotal.)");
    // Also registers pickling, which stores the saved file's bytes rather than the handle's thread
    // count.
    bind_load(flat, "FlatIndex.load(path, *, threads=None) -> FlatIndex: reads an index written by FlatIndex.save.\n\n"
                    "Raises\n------\nOSError\n    The file is missing, unreadable, damaged, truncated or of another kind.");

    using Pq = Handle<ostrel_search::PqIndex>;
    py::class_<Pq> pq(m, "PQIndex", kPqDoc);
    pq.def(py::init([](int32_t dim, int32_t subspaces, const std::string& metric, ElementTypeName dtype, int32_t sample,
                       int32_t iterations, uint64_t seed, const ThreadCount& threads) {
               // The filter narrows the accepted names to types scored as float32, so 'u8', 'i8'
               // and 'b1' raise a ValueError that lists what PQIndex does take.
               const ElementType type = index_dtype_of(dtype.value, ostrel_search::scores_as_f32);
               // The four numbers reach PqIndex as given. pybind11 has already refused, with a
               // TypeError, values outside int32 and a negative seed.
               ostrel_search::PqIndexSettings s;
               s.subspaces = subspaces;
               s.sample = sample;
               s.iterations = iterations;
               s.seed = seed;
               // Ownership passes from the inner unique_ptr to the handle. If threads_of throws,
               // an index already built is destroyed with its temporary.
               return std::make_unique<Pq>(std::make_unique<ostrel_search::PqIndex>(dim, metric_of(metric), s, type),
                                           threads_of(threads));
           }),
           py::arg("dim"), py::arg("subspaces"), py::arg("metric") = "l2", py::kw_only(), py::arg("dtype") = py::none(),
           py::arg("sample") = 16384,
           py::arg("iterations") = 8, py::arg("seed") = 1, py::arg("threads") = py::none());
    bind_common(pq, "PQIndex");
    // subspaces is a construction setting and is read without the lock. is_trained below goes
    // through shared(), because train() changes that state under the exclusive lock; the property
    // therefore waits while a training run is in progress.
    pq.def_property_readonly("subspaces", [](const Pq& h) { return h.index->settings().subspaces; },
                             "int: code bytes per vector.")
        .def_property_readonly("is_trained", [](const Pq& h) { return h.shared([](const auto& i) { return i.trained(); }); },
                               "bool: whether train() has run.")
        .def_property_readonly(
            "dtype", [](const Pq& h) { return std::string(ostrel_search::element_type_name(h.index->element_type())); },
            "str: the kept vectors' element type: 'f32', 'f16' or 'bf16'.")
        .def(
            "train",
            [](Pq& h, const ArrayArg<IndexRows>& x) {
                // One of the two lambdas runs: the first for f32 with a float Matrix, the second
                // for f16 and bf16 with raw 16-bit patterns. Which half format they are in is not
                // passed along, as the index knows its own element type. Training holds the lock
                // alone, so searches wait, but other Python threads keep running.
                h.update_rows(
                    x.value, [](auto& i, const Matrix& rows, int threads) { i.train(rows, threads); },
                    [](auto& i, const uint16_t* rows, int64_t n, int threads) { i.train_halves(rows, n, threads); });
            },
            py::arg("x"),
            R"(Learns the codebooks: 256 centroids per subspace by k-means on a seeded sample of x.

Parameters
----------
x : numpy.ndarray, shape (n, dim)
    At least 256 vectors, every value finite; the index must still be empty. Of the index's dtype:
    float32 (any memory layout), or C-contiguous float16 (f16) or uint16 bf16 patterns (bf16).)")
        .def(
            "add",
            [](Pq& h, const ArrayArg<IndexRows>& x) {
                // Same split as in train, so a change to one lambda usually needs its twin changed
                // too. Unlike FlatIndex's add, the thread count is handed on to the index here.
                h.update_rows(
                    x.value, [](auto& i, const Matrix& rows, int threads) { i.add(rows, threads); },
                    [](auto& i, const uint16_t* rows, int64_t n, int threads) { i.add_halves(rows, n, threads); });
            },
            py::arg("x"), kPqAddDoc)
        .def(
            "search",
            [](const Pq& h, const ArrayArg<float>& q, int64_t k, const std::string& scan, int64_t rerank) {
                // Left unset at first: the two accepted names assign it and anything else throws.
                // This runs before q is copied, so a misspelt scan costs no work.
                ostrel_search::PqScan path;
                if (scan == "bulk") path = ostrel_search::PqScan::bulk;
                else if (scan == "assemble") path = ostrel_search::PqScan::assemble;
                else throw py::value_error("scan: expected 'bulk' or 'assemble', got '" + scan + "'");
                // Tests the sign alone, before narrowing; 0 is valid and means no rerank. How the
                // value compares with k is not examined at this point.
                if (rerank < 0) throw py::value_error("rerank: expected 0 (none) or at least k, got " + std::to_string(rerank));
                const int32_t r = as_int32(rerank, "rerank");
                // No branch on dtype is needed as in FlatIndex, because PQ queries are float32 for
                // all its row types. path and r are captured by reference, which holds because
                // h.search returns after the lambda is done.
                return h.search(q, k, [&](const auto& i, const Matrix& queries, int threads, const auto& out) {
                    // k is not a separate argument: it travels in out, next to the result
                    // pointers.
                    i.search(queries, path, r, threads, out);
                });
            },
            py::arg("q"), py::arg("k"), py::kw_only(), py::arg("scan") = "bulk", py::arg("rerank") = 0,
            "The k best added vectors of every query by their PQ codes, best first." OSTREL_PY_SEARCH_PARAMETERS R"(
scan : {'bulk', 'assemble'}
    'bulk': 16-bit quantized tables, 32 codes per call (the fast path); 'assemble': the float table
    sums (or decoded cosines) of each code.
rerank : int
    0: the scan's order and scores; otherwise the best `rerank` (>= k) candidates are re-scored
    exactly and the k best of them returned with their exact scores.

Returns
-------
distances : numpy.ndarray of float32, shape (nq, k)
    With rerank: as FlatIndex ('l2' ascending distances, 'dot' / 'cosine' descending similarities).
    Without: scan 'assemble' gives the approximate squared distance ('l2', ascending) or the
    approximate similarity (descending); scan 'bulk' gives the bulk scores, descending for every metric
    ('l2': about 1 / (1 + distance)). Ranks beyond ntotal hold NaN.
ids : numpy.ndarray of int64, shape (nq, k)
    The neighbours' ids; -1 beyond ntotal.)");
    // load takes just a path and a thread count, so dim, metric, dtype and the PQ settings have to
    // come from the file.
    bind_load(pq, "PQIndex.load(path, *, threads=None) -> PQIndex: reads an index written by PQIndex.save.\n\n"
                  "Raises\n------\nOSError\n    The file is missing, unreadable, damaged, truncated or of another kind.");
}

}  // namespace ostrel_py
