// IVFPQIndex over the index layer's inverted-file PQ index (ivf_pq.h): the coarse lists, PQ codes per
// list, the probe nearest lists scanned and the best `rerank` re-scored exactly. The layer builds the
// whole index from a set of vectors at once, so add() rebuilds over every vector added so far (the
// training sample drawn from them); the layer reads the vectors for the rerank, and its file does not
// hold them, so load() takes them again. f16 / bf16 vectors are kept as they are: the index is built
// over their widened float32 copy, which goes once the build is done, and reranks from the patterns.
#include <algorithm>
#include <limits>
#include <optional>

#include "index_binding.h"
#include "ivf_pq.h"
#include "module.h"

namespace ostrel_py {
namespace {

using ostrel_search::ElementType;
using ostrel_search::Matrix;
using ostrel_search::Metric;

// The vectors (at a fixed address: the layer's index points at them) and the index built over them.
class IvfPq {
  public:
    // The checks run in order of dependence: dim is the upper limit for subspaces, and subspaces
    // must be positive before the modulo below divides by it. A throw here leaves no half-made
    // index, since construction never completes.
    IvfPq(int32_t dim, Metric metric, ElementType type, const ostrel_search::IvfPqSettings& settings)
        : metric_(metric), type_(type), settings_(settings) {
        ostrel_search::check_positive(dim, ostrel_search::kMaxFileDimension, "dim");
        if (ostrel_search::kernels_of(metric).normalized)
            throw py::value_error("metric: the IVF-PQ index scores 'l2' and 'dot'; for the cosine, normalize the "
                                  "vectors and use 'dot'");
        ostrel_search::check_positive(settings.subspaces, dim, "subspaces");
        // Each subspace covers an equal run of components. With dim 128, 16 subspaces cover 8
        // components each, while 24 would leave 8 over (128 % 24) and are refused.
        if (dim % settings.subspaces != 0)
            throw py::value_error("subspaces " + std::to_string(settings.subspaces) + " does not divide dim " +
                                  std::to_string(dim));
        ostrel_search::check_positive(settings.lists, std::numeric_limits<int32_t>::max(), "lists");
        // A logic_error, not a value_error: the Python constructor filters the dtype with the same
        // predicate and load() picks only f32, f16 or bf16, so a failure here means a wrong call
        // inside the module.
        if (!ostrel_search::scores_as_f32(type))
            throw std::logic_error("IvfPq: f32, f16 or bf16 rows");
        // The matrix exists already through its member initializer and holds no rows yet. Only its
        // dim is set, which dim() reads for every element type.
        base_->dim = dim;
    }
    // The dimension has no field of its own, so whatever replaces base_ must carry it: add()
    // copies the old matrix, dim included, before appending.
    int32_t dim() const { return base_->dim; }
    Metric metric() const { return metric_; }
    ElementType element_type() const { return type_; }
    // Counted from the index, not from base_, which holds no rows when the vectors are kept as
    // halves. Zero until the first build succeeds.
    int64_t size() const { return index_ ? index_->count() : 0; }
    int32_t lists() const { return settings_.lists; }

    // Works on a copy of the rows, so that a throw from append_rows or build leaves the old
    // vectors and the old index in place. Every call pays for a full copy and a full build: 1000
    // vectors followed by 500 more means a second build over all 1500.
    void add(const Matrix& x, int threads) {
        auto grown = std::make_unique<Matrix>(*base_);
        // Only the data pointer and the row count are passed on, so x must have dim() columns.
        ostrel_search::append_rows(grown.get(), x.data.data(), x.rows, "x");
        ostrel_search::IvfPqIndex built = build(*grown, threads);
        // Moving the unique_ptr hands over the same heap Matrix, so the address inside `built`
        // stays valid. The old matrix is freed here while index_ still refers to it; keep the next
        // line directly after this one, with no use of index_ between them.
        base_ = std::move(grown);
        index_.emplace(std::move(built));
    }
    // n rows of f16 / bf16 patterns: the index built over all rows so far, widened, then reranking from them.
    void add_halves(const uint16_t* rows, int64_t n, int threads) {
        // The count and the values are checked before anything is copied, so refused input costs
        // no allocation and changes nothing.
        ostrel_search::check_row_count(size(), n, "x");
        ostrel_search::check_finite_halves(type_, rows, n, dim(), "x");
        auto grown = std::make_unique<std::vector<uint16_t>>(halves_);
        grown->insert(grown->end(), rows, rows + static_cast<size_t>(n) * static_cast<size_t>(dim()));
        // The row count comes from the grown buffer, so it covers old and new rows together: 3000
        // patterns at dim 8 are 375 rows.
        const Matrix widened = ostrel_search::widened_rows(type_, grown->data(), static_cast<int64_t>(grown->size()) / dim(), dim());
        ostrel_search::IvfPqIndex built = build(widened, threads);
        // `built` still refers to `widened`, a local that dies on return, so it must be switched
        // to the patterns before it is stored.
        built.rerank_from_halves(type_, grown->data());
        halves_ = std::move(*grown);  // moving the vector keeps its buffer, where the index points
        index_.emplace(std::move(built));
    }

    void search(const Matrix& queries, int32_t probe, int32_t rerank, int threads,
                const ostrel_search::ResultsOut& out) const {
        ostrel_search::check_query_dim(queries, dim());
        // The dimension is checked before this, so a query of the wrong width gets that message
        // even on an empty index.
        if (!index_) throw std::invalid_argument("search: the index is empty; add vectors first");
        if (probe < 1 || probe > settings_.lists)
            throw std::invalid_argument("probe must be 1 to lists (" + std::to_string(settings_.lists) + "), got " +
                                        std::to_string(probe));
        // The k results are taken from the re-scored candidates, so with k 10 a rerank of 5 could
        // not fill them.
        if (rerank < out.k)
            throw std::invalid_argument("rerank " + std::to_string(rerank) + " is below k " + std::to_string(out.k));
        const ostrel_search::IvfSearchResult r = index_->search(queries, out.k, probe, rerank, threads);
        ostrel_search::write_results(r.ids, r.keys, ostrel_search::kernels_of(metric_).similarity, out);
    }

    // The element type is not passed along: load() gets it from its caller, together with the
    // vectors.
    void save(const std::string& path) const {
        if (!index_) throw std::invalid_argument("save: the index is empty; add vectors first");
        index_->save(path);
    }
    // `vectors`: float32 rows (type f32), or the f16 / bf16 patterns of `halves` widened.
    static std::unique_ptr<IvfPq> load(const std::string& path, ElementType type, Matrix vectors,
                                       std::vector<uint16_t> halves) {
        // The rows move to the heap before the index is read, because the index keeps pointing at
        // this Matrix and the parameter dies on return.
        auto base = std::make_unique<Matrix>(std::move(vectors));
        ostrel_search::IvfPqIndex index = ostrel_search::IvfPqIndex::load(path, *base, ostrel_search::Library::ext);
        // Only what the index reports is restored. The sample size, iterations and seed keep the
        // defaults of IvfPqSettings, and a later add() builds with those.
        ostrel_search::IvfPqSettings s;
        s.lists = index.lists();
        s.subspaces = index.subspaces();
        s.encoding = index.encoding();
        // Going through the constructor puts the file's dim, metric, subspaces and lists under the
        // same checks as a new index.
        auto loaded = std::make_unique<IvfPq>(index.dim(), index.metric(), type, s);
        if (type == ElementType::f32) {
            loaded->base_ = std::move(base);
        } else {
            // The patterns move into their final owner first, and the pointer is then taken from
            // there; the parameter is empty after the move. The widened rows in `base` are freed
            // on return, so the index must have left them by then.
            loaded->halves_ = std::move(halves);
            index.rerank_from_halves(type, loaded->halves_.data());
            loaded->base_->dim = index.dim();
        }
        loaded->index_.emplace(std::move(index));
        return loaded;
    }

  private:
    ostrel_search::IvfPqIndex build(const Matrix& rows, int threads) const {
        // The limit applies to the total, not to the rows just passed: 64 lists need 256 vectors,
        // 1024 lists need 1024. A first add of 200 fails and its rows are not kept, so they cannot
        // be topped up by a second call.
        if (rows.rows < std::max(settings_.lists, ostrel_search::kCentroids))
            throw std::invalid_argument("add: " + std::to_string(settings_.lists) + " lists and 256 centroids per " +
                                        "subspace need at least " +
                                        std::to_string(std::max(settings_.lists, ostrel_search::kCentroids)) +
                                        " vectors, the index would hold " + std::to_string(rows.rows));
        // A copy, so that the thread count of one call does not stay in settings_.
        ostrel_search::IvfPqSettings s = settings_;
        s.threads = threads;
        return ostrel_search::IvfPqIndex::build(rows, metric_, s, ostrel_search::Library::ext);
    }

    Metric metric_;
    ElementType type_;
    ostrel_search::IvfPqSettings settings_;
    std::unique_ptr<Matrix> base_ = std::make_unique<Matrix>();  // f32 rows (dim always set)
    // Stays empty for f32. For the other types it holds the only kept rows, and base_ carries just
    // the dim.
    std::vector<uint16_t> halves_;                               // f16 / bf16 rows
    // Empty until an add or a load succeeds. Declared after base_ and halves_ so that it is
    // destroyed before the rows it points at.
    std::optional<ostrel_search::IvfPqIndex> index_;
};

constexpr const char* kIvfDoc = R"(Inverted-file PQ search: a coarse k-means splits the vectors into lists, each
list holds the PQ codes of its vectors, and a query scans its `probe` nearest lists and re-scores its
best `rerank` candidates exactly. The same build and search as ``ostrel-search --index ivf`` on the
same data and settings; the results do not depend on the CPU or on the thread count.

Parameters
----------
dim : int
    The vectors' dimension.
lists : int
    Coarse lists (at most the vector count).
subspaces : int
    PQ code bytes per vector; must divide dim.
metric : {'l2', 'dot'}
    'l2': squared distances, ascending; 'dot': inner products, descending.
dtype : {None, 'f32', 'f16', 'bf16'}, optional
    The kept vectors' element type (None: 'f32'). 'f16' (numpy.float16) and 'bf16' (numpy.uint16 bf16
    bit patterns) halve the kept bytes; the index is built over their exactly widened float32 values
    and reranks with the typed kernels, the queries stay float32, and every result equals the float32
    index's over the widened vectors.
encoding : {'raw', 'residual'}
    PQ on each vector, or on its offset from its list's centroid.
sample : int, optional
    Training vectors of both k-means (default 65536; all of them when fewer).
coarse_iterations, pq_iterations : int, optional
    k-means iterations (defaults 10 and 8).
seed : int, optional
    Seed of the sample and of both k-means (default 1).
threads : int, optional
    Worker threads (default: every CPU this process may use).

add(x) builds the index over every vector added so far: add them in one call. The index keeps the
vectors (the exact rerank reads them); its file does not, so load(path, x) takes them again.)";

}  // namespace

void register_ivf(py::module_& m) {
    using H = Handle<IvfPq>;
    py::class_<H> c(m, "IVFPQIndex", kIvfDoc);
    c.def(py::init([](int32_t dim, int32_t lists, int32_t subspaces, const std::string& metric, ElementTypeName dtype,
                      const std::string& encoding, int32_t sample, int32_t coarse_iterations, int32_t pq_iterations,
                      uint64_t seed, const ThreadCount& threads) {
              const ElementType type = index_dtype_of(dtype.value, ostrel_search::scores_as_f32);
              ostrel_search::IvfPqSettings s;
              s.lists = lists;
              s.subspaces = subspaces;
              if (!ostrel_search::parse_encoding(encoding, &s.encoding))
                  throw py::value_error("encoding: expected 'raw' or 'residual', got '" + encoding + "'");
              // These three are checked here because the IvfPq constructor does not look at them;
              // it does check dim, lists and subspaces.
              ostrel_search::check_positive(sample, std::numeric_limits<int32_t>::max(), "sample");
              ostrel_search::check_positive(coarse_iterations, 1000, "coarse_iterations");
              ostrel_search::check_positive(pq_iterations, 1000, "pq_iterations");
              s.train = sample;
              s.coarse_iterations = coarse_iterations;
              s.pq_iterations = pq_iterations;
              s.seed = seed;
              // The thread count goes to the handle, not into the settings, and reaches the index
              // as an argument of each call.
              return std::make_unique<H>(std::make_unique<IvfPq>(dim, metric_of(metric), type, s), threads_of(threads));
          }),
          py::arg("dim"), py::arg("lists"), py::arg("subspaces"), py::arg("metric") = "l2", py::kw_only(),
          py::arg("dtype") = py::none(), py::arg("encoding") = "raw", py::arg("sample") = 65536, py::arg("coarse_iterations") = 10,
          py::arg("pq_iterations") = 8, py::arg("seed") = 1, py::arg("threads") = py::none());
    bind_common(c, "IVFPQIndex");
    c.def_property_readonly("lists", [](const H& h) { return h.index->lists(); }, "int: coarse lists.")
        .def_property_readonly(
            "dtype", [](const H& h) { return std::string(ostrel_search::element_type_name(h.index->element_type())); },
            "str: the kept vectors' element type: 'f32', 'f16' or 'bf16'.")
        .def(
            "add",
            [](H& h, const ArrayArg<IndexRows>& x) {
                h.update_rows(
                    x.value, [](IvfPq& i, const Matrix& rows, int t) { i.add(rows, t); },
                    [](IvfPq& i, const uint16_t* rows, int64_t n, int t) { i.add_halves(rows, n, t); });
            },
            py::arg("x"),
            "Appends vectors (ids continue from ntotal) and builds the index over all of them.\n\n"
            "Parameters\n----------\nx : numpy.ndarray, shape (n, dim)\n"
            "    Of the index's dtype: float32 (any memory layout), or C-contiguous float16 (f16) or uint16 bf16\n"
            "    patterns (bf16); copied. At least max(lists, 256) vectors in all, every value finite.")
        .def(
            "search",
            [](const H& h, const ArrayArg<float>& q, int64_t k, int64_t probe, int64_t rerank) {
                // Both arrive as 64-bit integers and are narrowed by name before the search
                // starts; their ranges are checked in IvfPq::search, which knows the list count
                // and k.
                const int32_t p = as_int32(probe, "probe"), r = as_int32(rerank, "rerank");
                return h.search(q, k, [&](const IvfPq& i, const Matrix& queries, int threads, const auto& out) {
                    i.search(queries, p, r, threads, out);
                });
            },
            py::arg("q"), py::arg("k"), py::kw_only(), py::arg("probe") = 8, py::arg("rerank") = 100,
            "The k best vectors of every query: its `probe` nearest lists scanned (u16 bulk scores), the best "
            "`rerank` re-scored exactly." OSTREL_PY_SEARCH_PARAMETERS R"(
probe : int
    Lists scanned per query, 1 to lists.
rerank : int
    Candidates re-scored exactly, at least k.

Returns
-------
distances : numpy.ndarray of float32, shape (nq, k)
    Exact scores: 'l2' ascending squared distances, 'dot' descending products; NaN where fewer than
    k candidates were found.
ids : numpy.ndarray of int64, shape (nq, k)
    The neighbours' ids; -1 where fewer than k candidates were found.)");
    c.def_static(
        "load",
        [](const PathArgument& path, const ArrayArg<IndexRows>& x, const ThreadCount& threads) {
            const std::string p = path_of(path);
            const int t = threads_of(threads);
            // The vectors' dimension is the file's: take any 2-D array and let the file check it. Their dtype
            // says what the index keeps: float16 f16, uint16 bf16 patterns, else float32.
            const py::handle obj = x.value;
            const bool array = py::isinstance<py::array>(obj);
            // An array of shape (1000, 128) gives 128. Anything that is not a 2-D array gives 0
            // and is left to the conversion below.
            const int32_t dim = array && py::reinterpret_borrow<py::array>(obj).ndim() == 2
                                    ? as_int32(py::reinterpret_borrow<py::array>(obj).shape(1), "x: columns")
                                    : 0;
            // f32 is also the fallback for other dtypes and for objects that are not arrays, which
            // matrix_of then has to deal with.
            ElementType type = ElementType::f32;
            if (array && has_dtype(obj, numpy_dtype("float16"))) type = ElementType::f16;
            if (array && has_dtype(obj, numpy_dtype("uint16"))) type = ElementType::bf16;
            if (type == ElementType::f32)
                return std::make_unique<H>(load_file<IvfPq>(p, type, matrix_of(ArrayArg<float>{obj}, "x", dim),
                                                            std::vector<uint16_t>()), t);
            int64_t n = 0;
            std::vector<uint16_t> halves = half_rows_of(obj, "x", type, dim, &n);
            // IvfPq::load does not check the patterns itself, so they are checked here, as
            // add_halves does for added rows.
            ostrel_search::check_finite_halves(type, halves.data(), n, dim, "x");
            Matrix widened = ostrel_search::widened_rows(type, halves.data(), n, dim);
            // Both forms are handed over: the index is read against the widened rows, then reranks
            // from the patterns. Widening had to come first, since it reads the buffer moved away
            // here.
            return std::make_unique<H>(load_file<IvfPq>(p, type, std::move(widened), std::move(halves)), t);
        },
        py::arg("path"), py::arg("x"), py::kw_only(), py::arg("threads") = py::none(),
        "IVFPQIndex.load(path, x, *, threads=None) -> IVFPQIndex: reads an index written by save() (or by "
        "ostrel-search --save-index), over the vectors x it was built on (their dtype gives the index's: "
        "float32, float16 for f16, uint16 bf16 patterns for bf16).\n\n"
        "Raises\n------\nOSError\n    The file is missing, damaged, of another kind, or built over other vectors.");
}

}  // namespace ostrel_py
