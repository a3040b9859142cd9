// IVFPQIndex over the index layer's inverted-file PQ index (ivf_pq.h): the coarse lists, PQ codes per
// list, the probe nearest lists scanned and the best `rerank` re-scored exactly. The layer builds the
// whole index from a set of vectors at once, so add() rebuilds over every vector added so far (the
// training sample drawn from them); the layer reads the vectors for the rerank, and its file does not
// hold them, so load() takes them again.
#include <algorithm>
#include <limits>
#include <optional>

#include "index_binding.h"
#include "ivf_pq.h"
#include "module.h"

namespace ostrel_py {
namespace {

using ostrel_search::Matrix;
using ostrel_search::Metric;

// The vectors (at a fixed address: the layer's index points at them) and the index built over them.
class IvfPq {
  public:
    // The order of the checks matters: dim has to be valid before it serves as the upper bound for
    // subspaces, and subspaces has to be positive before the remainder is taken, or a zero would
    // divide. With dim 128, 16 subspaces pass, while 24 leave a remainder of 8 and are refused.
    // load() constructs through here too, so settings read from a file meet the same rules.
    IvfPq(int32_t dim, Metric metric, const ostrel_search::IvfPqSettings& settings) : metric_(metric), settings_(settings) {
        ostrel_search::check_positive(dim, ostrel_search::kMaxFileDimension, "dim");
        if (ostrel_search::kernels_of(metric).normalized)
            throw py::value_error("metric: the IVF-PQ index scores 'l2' and 'dot'; for the cosine, normalize the "
                                  "vectors and use 'dot'");
        ostrel_search::check_positive(settings.subspaces, dim, "subspaces");
        if (dim % settings.subspaces != 0)
            throw py::value_error("subspaces " + std::to_string(settings.subspaces) + " does not divide dim " +
                                  std::to_string(dim));
        ostrel_search::check_positive(settings.lists, std::numeric_limits<int32_t>::max(), "lists");
        // The empty matrix gets its width now because dim() reads it from there, and Handle uses
        // dim() to check the columns of the very first add.
        base_->dim = dim;
    }
    int32_t dim() const { return base_->dim; }
    Metric metric() const { return metric_; }
    int64_t size() const { return base_->rows; }
    int32_t lists() const { return settings_.lists; }

    // Everything that can reject the input works on a copy, and the members are replaced only
    // after the build has succeeded. When an add throws before that point, the previous vectors
    // and index remain usable.
    void add(const Matrix& x, int threads) {
        // This copies all vectors held so far, so the old and the grown set exist together during
        // the build, and many small adds cost far more than one large one.
        auto grown = std::make_unique<Matrix>(*base_);
        ostrel_search::append_rows(grown.get(), x.data.data(), x.rows, "x");
        // The larger of the two needs decides: 100 lists still require 256 vectors, 1000 lists
        // require 1000. The total after appending counts, not the batch. A refused batch is not
        // kept, so on an empty index with 100 lists, adding 200 vectors and then 100 fails both
        // times.
        if (grown->rows < std::max(settings_.lists, ostrel_search::kCentroids))
            throw std::invalid_argument("add: " + std::to_string(settings_.lists) + " lists and 256 centroids per " +
                                        "subspace need at least " +
                                        std::to_string(std::max(settings_.lists, ostrel_search::kCentroids)) +
                                        " vectors, the index would hold " + std::to_string(grown->rows));
        // A copy, so that the thread count of this call does not become part of the stored
        // settings.
        ostrel_search::IvfPqSettings s = settings_;
        s.threads = threads;
        ostrel_search::IvfPqIndex built = ostrel_search::IvfPqIndex::build(*grown, metric_, s, ostrel_search::Library::ext);
        // Moving the unique_ptr leaves the matrix at its address, which the newly built index
        // points at. It also frees the old matrix while the old index_ still refers to it, so
        // nothing may use index_ until the next line replaces it. The exclusive lock taken by
        // Handle::update keeps searches out of this gap.
        base_ = std::move(grown);
        index_.emplace(std::move(built));
    }

    // Runs without the GIL, on several Python threads at once under the shared lock, so it must
    // not modify members. The failures are plain C++ exceptions; pybind11 turns
    // std::invalid_argument into ValueError after the GIL has been taken back.
    void search(const Matrix& queries, int32_t probe, int32_t rerank, int threads,
                const ostrel_search::ResultsOut& out) const {
        ostrel_search::check_query_dim(queries, dim());
        if (!index_) throw std::invalid_argument("search: the index is empty; add vectors first");
        if (probe < 1 || probe > settings_.lists)
            throw std::invalid_argument("probe must be 1 to lists (" + std::to_string(settings_.lists) + "), got " +
                                        std::to_string(probe));
        // The k results are chosen from the re-scored candidates, so there must be at least k of
        // them. With the binding's default rerank of 100, a search for k=200 fails here unless
        // rerank is raised too.
        if (rerank < out.k)
            throw std::invalid_argument("rerank " + std::to_string(rerank) + " is below k " + std::to_string(out.k));
        // The layer returns its own ids and keys; write_results then fills the caller's arrays
        // from them, using the metric's similarity flag.
        const ostrel_search::IvfSearchResult r = index_->search(queries, out.k, probe, rerank, threads);
        ostrel_search::write_results(r.ids, r.keys, ostrel_search::kernels_of(metric_).similarity, out);
    }

    // Writes index_ alone, without base_, which is why load() has to be given the vectors. An
    // empty index raises ValueError, not OSError, since on_file translates only InputError.
    void save(const std::string& path) const {
        if (!index_) throw std::invalid_argument("save: the index is empty; add vectors first");
        index_->save(path);
    }
    // The vectors move to the heap before the index is read, because the index keeps pointing at
    // that matrix. Ownership then passes to the new object by pointer, which does not change the
    // address.
    static std::unique_ptr<IvfPq> load(const std::string& path, Matrix vectors) {
        auto base = std::make_unique<Matrix>(std::move(vectors));
        ostrel_search::IvfPqIndex index = ostrel_search::IvfPqIndex::load(path, *base, ostrel_search::Library::ext);
        // Three settings are recovered from the loaded index; the others keep the struct's
        // defaults, and a later add() would build with those.
        ostrel_search::IvfPqSettings s;
        s.lists = index.lists();
        s.subspaces = index.subspaces();
        s.encoding = index.encoding();
        // Must come before index is moved from below, as it still reads the dimension and metric.
        // The constructor makes an empty matrix, which the next line replaces with the real one.
        auto loaded = std::make_unique<IvfPq>(index.dim(), index.metric(), s);
        loaded->base_ = std::move(base);
        loaded->index_.emplace(std::move(index));
        return loaded;
    }

  private:
    Metric metric_;
    ostrel_search::IvfPqSettings settings_;
    // Never null, since dim() and size() dereference it even on an empty index. It is declared
    // before index_ so that destruction, which runs in reverse order, removes the index before the
    // vectors it points at.
    std::unique_ptr<Matrix> base_ = std::make_unique<Matrix>();
    // Empty until the first successful add() or load(); search() and save() test for that.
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

// bind_load is not used here: its load and its unpickling call Index::load with a path alone,
// while this class also needs the vectors. The class therefore gets its own load below and no
// pickling.
void register_ivf(py::module_& m) {
    using H = Handle<IvfPq>;
    py::class_<H> c(m, "IVFPQIndex", kIvfDoc);
    c.def(py::init([](int32_t dim, int32_t lists, int32_t subspaces, const std::string& metric,
                      const std::string& encoding, int32_t sample, int32_t coarse_iterations, int32_t pq_iterations,
                      uint64_t seed, const ThreadCount& threads) {
              ostrel_search::IvfPqSettings s;
              s.lists = lists;
              s.subspaces = subspaces;
              if (!ostrel_search::parse_encoding(encoding, &s.encoding))
                  throw py::value_error("encoding: expected 'raw' or 'residual', got '" + encoding + "'");
              // These three settings are checked here because the IvfPq constructor does not look
              // at them; it does check lists and subspaces, which load() passes through it as
              // well.
              ostrel_search::check_positive(sample, std::numeric_limits<int32_t>::max(), "sample");
              ostrel_search::check_positive(coarse_iterations, 1000, "coarse_iterations");
              ostrel_search::check_positive(pq_iterations, 1000, "pq_iterations");
              s.train = sample;
              s.coarse_iterations = coarse_iterations;
              s.pq_iterations = pq_iterations;
              s.seed = seed;
              return std::make_unique<H>(std::make_unique<IvfPq>(dim, metric_of(metric), s), threads_of(threads));
          }),
          py::arg("dim"), py::arg("lists"), py::arg("subspaces"), py::arg("metric") = "l2", py::kw_only(),
          py::arg("encoding") = "raw", py::arg("sample") = 65536, py::arg("coarse_iterations") = 10,
          py::arg("pq_iterations") = 8, py::arg("seed") = 1, py::arg("threads") = py::none());
    // The template relies on IvfPq having dim(), metric(), size() and save() with the same meaning
    // as in the layer's own index classes.
    bind_common(c, "IVFPQIndex");
    c.def_property_readonly("lists", [](const H& h) { return h.index->lists(); }, "int: coarse lists.")
        .def(
            "add", [](H& h, const ArrayArg<float>& x) { h.update(x, [](auto& i, const Matrix& rows, int t) { i.add(rows, t); }); },
            py::arg("x"),
            "Appends vectors (ids continue from ntotal) and builds the index over all of them.\n\n"
            "Parameters\n----------\nx : numpy.ndarray of float32, shape (n, dim)\n"
            "    Any memory layout; copied. At least max(lists, 256) vectors in all, every value finite.")
        .def(
            "search",
            [](const H& h, const ArrayArg<float>& q, int64_t k, int64_t probe, int64_t rerank) {
                // Both values are narrowed before the queries are copied; their ranges against
                // lists and k are tested later, in IvfPq::search.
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
        [](const PathArgument& path, const ArrayArg<float>& x, const ThreadCount& threads) {
            const std::string p = path_of(path);
            const int t = threads_of(threads);
            // The vectors' dimension is the file's: take any 2-D float32 array and let the file check it.
            const py::handle obj = x.value;
            // A (1000, 128) array yields 128, so the column check in matrix_of passes by
            // construction. The 0 is a placeholder for input that is not a 2-D array: matrix_of
            // rejects that by type or number of dimensions before it compares columns.
            const int32_t dim = py::isinstance<py::array>(obj) && py::reinterpret_borrow<py::array>(obj).ndim() == 2
                                    ? as_int32(py::reinterpret_borrow<py::array>(obj).shape(1), "x: columns")
                                    : 0;
            Matrix vectors = matrix_of(x, "x", dim);
            // The copy made under the GIL is moved on into IvfPq::load, so the vectors are not
            // duplicated again while the file is read with the GIL released.
            return std::make_unique<H>(load_file<IvfPq>(p, std::move(vectors)), t);
        },
        py::arg("path"), py::arg("x"), py::kw_only(), py::arg("threads") = py::none(),
        "IVFPQIndex.load(path, x, *, threads=None) -> IVFPQIndex: reads an index written by save() (or by "
        "ostrel-search --save-index), over the vectors x it was built on.\n\n"
        "Raises\n------\nOSError\n    The file is missing, damaged, of another kind, or built over other vectors.");
}

}  // namespace ostrel_py
