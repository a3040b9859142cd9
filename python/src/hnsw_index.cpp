// HNSWIndex over the index layer's graph index (hnsw.h): a deterministic build (the same graph at any
// thread count, on every ext path) and a beam search of width ef over exact scores, of float32, f16 or
// bf16 vectors (float32 queries). The layer builds the graph over a set of vectors at once, so add()
// rebuilds over every vector added so far; its file holds the settings, the graph and the vectors.
#include <limits>
#include <optional>

#include "hnsw.h"
#include "index_binding.h"
#include "module.h"

namespace ostrel_py {
namespace {

using ostrel_search::ElementType;
using ostrel_search::Matrix;
using ostrel_search::Metric;

// Holds the settings, fixed at construction, and at most one finished graph over the vectors.
// Adding never edits that graph: it gathers old and new rows into a fresh copy and replaces the
// whole index through rebuild. The rows live in one of two stores, floats or halves, and add and
// add_halves each read and extend their own.
class Hnsw {
  public:
    // A failed check throws out of the constructor, so no object with unchecked settings exists.
    // load comes through here as well, which puts the values read from a file through the same
    // checks.
    Hnsw(int32_t dim, Metric metric, ElementType type, const ostrel_search::HnswSettings& settings)
        : metric_(metric), type_(type), settings_(settings) {
        ostrel_search::check_positive(dim, ostrel_search::kMaxFileDimension, "dim");
        ostrel_search::check_positive(settings.degree, ostrel_search::kHnswMaxDegree, "degree");
        if (settings.degree < 2) throw py::value_error("degree must be 2 to 512, got " + std::to_string(settings.degree));
        // The upper limit is the type's own maximum, so in effect only the lower bound can refuse
        // a value.
        ostrel_search::check_positive(settings.ef_construction, std::numeric_limits<int32_t>::max(), "ef_construction");
        ostrel_search::check_positive(settings.batch, ostrel_search::kHnswMaxBatch, "batch");
        dim_ = dim;
    }
    int32_t dim() const { return dim_; }
    Metric metric() const { return metric_; }
    ElementType element_type() const { return type_; }
    int64_t size() const { return index_ ? index_->rows() : 0; }
    const ostrel_search::HnswSettings& settings() const { return settings_; }

    // Each call copies and rebuilds everything: ten calls of 1,000 rows build graphs over 1,000,
    // 2,000 and so on up to 10,000 rows, 55,000 in total, where one call would build over 10,000.
    void add(const Matrix& x, int threads) {
        auto grown = std::make_shared<Matrix>();
        // Works on a copy, so if a later step throws, the current graph and the rows it was built
        // over still match.
        if (index_) *grown = *index_->vectors().floats;
        // Needed on the first add, when nothing was copied and the new Matrix has no dimension
        // yet; later it sets the same value again.
        grown->dim = dim_;
        ostrel_search::append_rows(grown.get(), x.data.data(), x.rows, "x");
        // Adding zero rows to an empty index leaves index_ unset, so save still refuses and search
        // still reports empty ranks. Zero rows on a filled index do run a full rebuild.
        if (grown->rows > 0) rebuild(ostrel_search::HnswVectors::of_floats(std::move(grown)), threads);
    }
    // n rows of f16 / bf16 patterns.
    void add_halves(const uint16_t* rows, int64_t n, int threads) {
        // Comes before the product n * dim and the allocation below, both of which depend on n.
        ostrel_search::check_row_count(size(), n, "x");
        auto grown = std::make_shared<std::vector<uint16_t>>();
        if (index_) *grown = *index_->vectors().halves;
        // Marks where the new patterns begin, so that only they are scanned: with 3 rows of
        // dimension 4 held, at is 12. The scan reads the private copy, and a refusal leaves index_
        // as it was.
        const size_t at = grown->size();
        grown->insert(grown->end(), rows, rows + static_cast<size_t>(n) * static_cast<size_t>(dim_));
        ostrel_search::check_finite_halves(type_, grown->data() + at, n, dim_, "x");
        if (!grown->empty()) rebuild(ostrel_search::HnswVectors::of_halves(type_, std::move(grown), dim_), threads);
    }

    void search(const Matrix& queries, int32_t ef, int threads, const ostrel_search::ResultsOut& out) const {
        ostrel_search::check_query_dim(queries, dim());
        // Tested before the empty case, so a too small ef is refused even when there is nothing to
        // search. With the binding's default ef of 64, k = 65 needs a larger ef.
        if (ef < out.k) throw std::invalid_argument("ef " + std::to_string(ef) + " is below k " + std::to_string(out.k));
        if (!index_) {  // no vector: every rank empty
            ostrel_search::Neighbours none;
            // The row count is set although there are no neighbours, so that the output covers
            // every query.
            none.rows = queries.rows;
            ostrel_search::write_results(none, {}, false, out);
            return;
        }
        const ostrel_search::HnswResult r = index_->search(queries, out.k, ef, threads);
        ostrel_search::write_results(r.ids, r.keys, ostrel_search::kernels_of(metric_).similarity, out);
    }

    void save(const std::string& path) const {
        if (!index_) throw std::invalid_argument("save: the index is empty; add vectors first");
        index_->save(path);
    }
    static std::unique_ptr<Hnsw> load(const std::string& path) {
        ostrel_search::HnswIndex index = ostrel_search::HnswIndex::load(path, ostrel_search::Library::ext);
        // The settings are read from index before the next line moves it away; the order must
        // stay. The graph comes from the file as it is, with no build.
        auto loaded = std::make_unique<Hnsw>(index.dim(), index.metric(), index.element_type(), index.settings());
        loaded->index_.emplace(std::move(index));
        return loaded;
    }

  private:
    // Builds into a local and installs it last, so an exception from the constructor or from build
    // leaves the previous index in place and usable.
    void rebuild(ostrel_search::HnswVectors vectors, int threads) {
        std::optional<ostrel_search::HnswIndex> built;
        try {
            built.emplace(std::move(vectors), metric_, settings_, ostrel_search::Library::ext);
        } catch (const ostrel_search::InputError& e) {  // the graph would not fit in memory
            // Dimension, settings and rows were checked earlier, so an InputError here is taken as
            // a size problem; pybind11 turns bad_alloc into Python's MemoryError. build runs
            // outside the try, and its exceptions pass through unchanged.
            throw std::bad_alloc();
        }
        built->build(threads);
        // Until this assignment the old and the new index exist side by side, each with its own
        // vectors, so peak memory during an add covers both.
        index_ = std::move(built);
    }

    Metric metric_;
    ElementType type_;
    ostrel_search::HnswSettings settings_;
    // Assigned at the end of the constructor's body, once the checks have passed; not in the
    // initialiser list like the fields above.
    int32_t dim_;
    // Set only by rebuild and load. size, add, add_halves, search and save each test it before
    // use, and new methods must too.
    std::optional<ostrel_search::HnswIndex> index_;  // over its own copy of the vectors (none: empty)
};

constexpr const char* kHnswDoc = R"(Graph search (HNSW) over exact scores: a hierarchical navigable small-world graph
built deterministically (points in id order, batches searching a frozen graph, levels from a hash of
the seed and the id), so the graph and the results are the same at any thread count and on every CPU,
and equal ``ostrel-search --index hnsw``'s on the same data and settings.

Parameters
----------
dim : int
    The vectors' dimension.
metric : {'l2', 'dot', 'cosine'}
    As for FlatIndex.
dtype : {None, 'f32', 'f16', 'bf16'}, optional
    The stored vectors' element type (None: 'f32'). 'f16' (numpy.float16) and 'bf16' (numpy.uint16 bf16
    bit patterns) take half the bytes of float32; the queries stay float32, and the graph and every
    result equal those of the float32 index over the exactly widened vectors.
degree : int, optional
    Links per node and level above 0, 2 * degree at level 0 (default 16, 2 to 512).
ef_construction : int, optional
    Beam width of the inserts (default 200).
batch : int, optional
    Points inserted against one frozen graph (default 256).
seed : int, optional
    Seed of the levels (default 42).
threads : int, optional
    Worker threads (default: every CPU this process may use).

add(x) builds the graph over every vector added so far: add them in one call. The file save() writes
holds the settings, the graph and the vectors.)";

}  // namespace

void register_hnsw(py::module_& m) {
    using H = Handle<Hnsw>;
    py::class_<H> c(m, "HNSWIndex", kHnswDoc);
    // Everything after metric is keyword-only. seed is unsigned, so pybind11 refuses a negative
    // Python int with a TypeError before this body runs.
    c.def(py::init([](int32_t dim, const std::string& metric, ElementTypeName dtype, int32_t degree,
                      int32_t ef_construction, int32_t batch, uint64_t seed, const ThreadCount& threads) {
              const ElementType type = index_dtype_of(dtype.value, ostrel_search::scores_as_f32);
              ostrel_search::HnswSettings s;
              s.degree = degree;
              s.ef_construction = ef_construction;
              s.batch = batch;
              s.seed = seed;
              return std::make_unique<H>(std::make_unique<Hnsw>(dim, metric_of(metric), type, s), threads_of(threads));
          }),
          py::arg("dim"), py::arg("metric") = "l2", py::kw_only(), py::arg("dtype") = py::none(), py::arg("degree") = 16,
          py::arg("ef_construction") = 200, py::arg("batch") = 256, py::arg("seed") = 42,
          py::arg("threads") = py::none());
    bind_common(c, "HNSWIndex");
    bind_load(c, "HNSWIndex.load(path, *, threads=None) -> HNSWIndex: reads an index written by save() (or by "
                 "ostrel-search --save-index).\n\n"
                 "Raises\n------\nOSError\n    The file is missing, unreadable, damaged, truncated or of another kind.");
    c.def_property_readonly("degree", [](const H& h) { return h.index->settings().degree; },
                            "int: links per node above level 0.")
        .def_property_readonly(
            "dtype", [](const H& h) { return std::string(ostrel_search::element_type_name(h.index->element_type())); },
            "str: the stored vectors' element type: 'f32', 'f16' or 'bf16'.")
        .def(
            "add",
            [](H& h, const ArrayArg<IndexRows>& x) {
                // Passes one callback per storage form: float rows arrive as a Matrix, half-width
                // patterns as a bare pointer with a row count. Both receive the thread count from
                // the handle.
                h.update_rows(
                    x.value, [](Hnsw& i, const Matrix& rows, int t) { i.add(rows, t); },
                    [](Hnsw& i, const uint16_t* rows, int64_t n, int t) { i.add_halves(rows, n, t); });
            },
            py::arg("x"),
            "Appends vectors (ids continue from ntotal) and builds the graph over all of them.\n\n"
            "Parameters\n----------\nx : numpy.ndarray, shape (n, dim)\n"
            "    dtype f32: float32, any memory layout. f16: C-contiguous float16; bf16: C-contiguous uint16 (bf16\n"
            "    bit patterns). Copied; every value finite.")
        .def(
            "search",
            [](const H& h, const ArrayArg<float>& q, int64_t k, int64_t ef) {
                // ef arrives as 64 bits and is narrowed before the search starts, under its own
                // name for the error message. The comparison with k follows inside Hnsw::search.
                const int32_t e = as_int32(ef, "ef");
                return h.search(q, k, [&](const Hnsw& i, const Matrix& queries, int threads, const auto& out) {
                    i.search(queries, e, threads, out);
                });
            },
            py::arg("q"), py::arg("k"), py::kw_only(), py::arg("ef") = 64,
            "The k nearest vectors of every query found by a beam search of width ef over the graph."
            OSTREL_PY_SEARCH_PARAMETERS R"(
ef : int
    Beam width, at least k: larger finds more of the true neighbours, slower.

Returns
-------
distances : numpy.ndarray of float32, shape (nq, k)
    Exact scores, as FlatIndex reports them; NaN where fewer than k vectors exist.
ids : numpy.ndarray of int64, shape (nq, k)
    The neighbours' ids; -1 where fewer than k vectors exist.)");
}

}  // namespace ostrel_py
