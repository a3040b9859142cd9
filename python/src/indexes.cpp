// The index classes: FlatIndex and PQIndex over the index layer (src/index), with the conventions of
// the usual Python vector indexes (add, search(q, k) -> (distances, ids), save / load). Inputs are
// copied into the index (or into one query matrix) while the GIL is held, so no other Python thread can
// change them during the work; the work then runs without the GIL, under the index's own lock (searches
// share it, add / train take it alone).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "arrays.h"
#include "flat_index.h"
#include "memory_plan.h"
#include "module.h"
#include "parallel.h"
#include "pq_index.h"
#include "typed.h"

namespace ostrel_py {
namespace {

using ostrel_search::Matrix;
using ostrel_search::Metric;
using Results = std::tuple<py::array_t<float>, py::array_t<int64_t>>;

constexpr int kMaxThreads = 1024;

Metric metric_of(const std::string& name) {
    Metric m;
    if (!ostrel_search::parse_metric(name, &m))
        throw py::value_error("metric: expected " + ostrel_search::metric_choices(", ", " or ") + ", got '" + name +
                              "'");
    return m;
}

int threads_of(const ThreadCount& arg) {
    const py::handle threads = arg.value;
    if (threads.is_none()) return ostrel_search::available_cpus();
    if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads))
        throw py::type_error("threads: expected an int or None, got " +
                             std::string(py::str(py::type::handle_of(threads).attr("__name__"))));
    const long long n = threads.cast<long long>();
    if (n < 1 || n > kMaxThreads)
        throw py::value_error("threads: expected 1 to " + std::to_string(kMaxThreads) + " (or None for every CPU), got " +
                              std::to_string(n));
    return static_cast<int>(n);
}

// A MemoryError, before allocating, when `bytes` exceed what this process may allocate (beyond it the
// system would kill the interpreter as the pages are touched).
void check_memory(double bytes, const std::string& what) {
    const uint64_t available = ostrel_search::available_memory();
    if (bytes > static_cast<double>(available)) {
        PyErr_SetString(PyExc_MemoryError, (what + " need " + ostrel_search::format_bytes(static_cast<uint64_t>(bytes)) +
                                            ", more than the " + ostrel_search::format_bytes(available) +
                                            " this process may allocate")
                                               .c_str());
        throw py::error_already_set();
    }
}

// A copy of a 2-D float32 array (any strides) with `dim` columns.
Matrix matrix_of(const ArrayArg<float>& arg, const char* name, int32_t dim) {
    const py::handle obj = arg.value;
    if (!py::isinstance<py::array>(obj))
        throw py::type_error(std::string(name) + ": expected a numpy.ndarray of float32, got " +
                             std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    auto array = py::reinterpret_borrow<py::array>(obj);
    if (!array.dtype().is(py::dtype::of<float>()) && !array.dtype().equal(py::dtype::of<float>()))
        throw py::type_error(std::string(name) + ": expected dtype float32, got " + std::string(py::str(array.dtype())) +
                             "; convert with " + name + ".astype(numpy.float32)");
    if (array.ndim() != 2)
        throw py::value_error(std::string(name) + ": expected a 2-D array (n, " + std::to_string(dim) + "), got shape " +
                              shape_text(array) + (array.ndim() == 1 ? "; one vector is " + std::string(name) +
                                                                           ".reshape(1, -1)"
                                                                     : std::string()));
    if (array.shape(1) != dim)
        throw py::value_error(std::string(name) + ": expected " + std::to_string(dim) + " columns (the index's dim), got shape " +
                              shape_text(array));
    Matrix m;
    m.rows = as_int32(array.shape(0), (std::string(name) + ": row count").c_str());
    check_memory(4.0 * static_cast<double>(m.rows) * dim, std::string(name) + ": a copy of " + shape_text(array));
    m.dim = dim;
    m.data.resize(static_cast<size_t>(m.rows) * static_cast<size_t>(dim));
    const auto contiguous = py::array_t<float, py::array::c_style>::ensure(array);
    if (!contiguous) throw py::error_already_set();
    if (!m.data.empty()) std::memcpy(m.data.data(), contiguous.data(), m.data.size() * sizeof(float));
    return m;
}

int32_t k_of(int64_t k) {
    if (k < 1) throw py::value_error("k: expected at least 1, got " + std::to_string(k));
    return as_int32(k, "k");
}

std::string path_of(const PathArgument& arg) {
    const py::object path = py::module_::import("os").attr("fspath")(arg.value);
    if (!py::isinstance<py::str>(path))
        throw py::type_error("path: expected str or os.PathLike[str], got " +
                             std::string(py::str(py::type::handle_of(path).attr("__name__"))));
    return path.cast<std::string>();
}

// f() on an index file: a file the layer cannot write or refuses to read (InputError, "PATH: problem")
// raises OSError with that message.
template <class F>
auto on_file(F&& f) {
    try {
        return f();
    } catch (const ostrel_search::InputError& e) {
        PyErr_SetString(PyExc_OSError, e.what());
        throw py::error_already_set();
    }
}

// One index object of the layer, its lock, and the thread count of its work.
template <class Index>
struct Handle {
    Handle(std::unique_ptr<Index> i, int t) : index(std::move(i)), threads(t) {}
    std::unique_ptr<Index> index;
    int threads;
    mutable std::shared_mutex lock;

    template <class F>
    auto shared(F&& f) const {
        py::gil_scoped_release released;
        std::shared_lock<std::shared_mutex> guard(lock);
        return f(static_cast<const Index&>(*index));
    }
    template <class F>
    auto exclusive(F&& f) {
        py::gil_scoped_release released;
        std::unique_lock<std::shared_mutex> guard(lock);
        return f(*index);
    }
    // f(index, rows, threads) alone on the index, rows copied from x (the index's dim columns).
    template <class F>
    void update(const ArrayArg<float>& x, F&& f) {
        const Matrix rows = matrix_of(x, "x", index->dim());
        const int t = threads;  // read with the GIL, which guards the attribute
        exclusive([&](Index& i) {
            f(i, rows, t);
            return 0;
        });
    }
    // Allocates the results with the GIL, then fills them without it.
    template <class F>
    Results search(int64_t query_count, int32_t k, int workers, F&& f) const {
        // The results, the index layer's own ids and keys of the same shape, and a top-k per query in
        // each worker (8 bytes a candidate).
        check_memory((20.0 + 8.0 * workers) * static_cast<double>(query_count) * k,
                     "search: the results of " + std::to_string(query_count) + " queries x k " + std::to_string(k));
        py::array_t<float> distances({static_cast<py::ssize_t>(query_count), static_cast<py::ssize_t>(k)});
        py::array_t<int64_t> ids({static_cast<py::ssize_t>(query_count), static_cast<py::ssize_t>(k)});
        const ostrel_search::ResultsOut out{k, distances.mutable_data(), ids.mutable_data()};
        shared([&](const Index& index) {
            f(index, out);
            return 0;
        });
        return {distances, ids};
    }
};

// What every index class has: its shape, thread count, length, save and repr.
template <class Index>
void bind_common(py::class_<Handle<Index>>& c, const char* name) {
    using H = Handle<Index>;
    c.def_property_readonly("dim", [](const H& h) { return h.index->dim(); }, "int: the vectors' dimension.")
        .def_property_readonly("metric", [](const H& h) { return std::string(ostrel_search::metric_name(h.index->metric())); },
                               "str: 'l2' (squared Euclidean distance), 'dot' or 'cosine'.")
        .def_property_readonly("ntotal", [](const H& h) { return h.shared([](const Index& i) { return i.size(); }); },
                               "int: the number of vectors added (their ids are 0 .. ntotal - 1).")
        .def("__len__", [](const H& h) { return h.shared([](const Index& i) { return i.size(); }); })
        .def_property(
            "threads", [](const H& h) { return h.threads; },
            [](H& h, const ThreadCount& threads) { h.threads = threads_of(threads); },
            "int: worker threads of train, add and search (set None for every CPU this process may use). "
            "Results do not depend on it.")
        .def(
            "save",
            [](const H& h, const PathArgument& path) {
                const std::string p = path_of(path);
                on_file([&] {
                    return h.shared([&](const Index& i) {
                        i.save(p);
                        return 0;
                    });
                });
            },
            py::arg("path"),
            "Writes the index to `path` in the project's index file format (the file appears whole or not at all).\n\n"
            "Parameters\n----------\npath : str or os.PathLike\n    The file to write; an existing one is replaced.\n\n"
            "Raises\n------\nOSError\n    The file cannot be written (the message names it and the reason).")
        .def("__repr__", [name](const H& h) {
            return std::string("ostrel_simd.") + name + "(dim=" + std::to_string(h.index->dim()) + ", metric='" +
                   ostrel_search::metric_name(h.index->metric()) + "', ntotal=" +
                   std::to_string(h.shared([](const Index& i) { return i.size(); })) + ")";
        });
}

// Pickling: the state is the index file's bytes (through a private temporary directory, since the
// file layer writes and reads files), so an unpickled index passes the same checks as a loaded one; it
// runs on every CPU of the process that unpickles it.
template <class Index>
py::bytes index_bytes(const Handle<Index>& h) {
    const py::object directory = py::module_::import("tempfile").attr("TemporaryDirectory")();
    const std::string path = directory.attr("name").cast<std::string>() + "/index.ostrel";
    on_file([&] {
        return h.shared([&](const Index& i) {
            i.save(path);
            return 0;
        });
    });
    const py::object file = py::module_::import("io").attr("open")(path, "rb");
    const py::bytes data = file.attr("read")();
    file.attr("close")();
    directory.attr("cleanup")();
    return data;
}

template <class Index>
std::unique_ptr<Handle<Index>> index_from_bytes(const py::bytes& data) {
    const py::object directory = py::module_::import("tempfile").attr("TemporaryDirectory")();
    const std::string path = directory.attr("name").cast<std::string>() + "/index.ostrel";
    const py::object file = py::module_::import("io").attr("open")(path, "wb");
    file.attr("write")(data);
    file.attr("close")();
    std::unique_ptr<Index> index = on_file([&] {
        py::gil_scoped_release released;
        return Index::load(path);
    });
    directory.attr("cleanup")();
    return std::make_unique<Handle<Index>>(std::move(index), ostrel_search::available_cpus());
}

// load(path) of one class: refused files raise OSError naming the file and the problem.
template <class Index>
void bind_load(py::class_<Handle<Index>>& c, const char* doc) {
    c.def(py::pickle([](const Handle<Index>& h) { return py::make_tuple(index_bytes(h)); },
                     [](const py::tuple& state) { return index_from_bytes<Index>(state[0].cast<py::bytes>()); }));
    c.def_static(
        "load",
        [](const PathArgument& path, const ThreadCount& threads) {
            const std::string p = path_of(path);
            const int t = threads_of(threads);
            std::unique_ptr<Index> index = on_file([&] {
                py::gil_scoped_release released;
                return Index::load(p);
            });
            return std::make_unique<Handle<Index>>(std::move(index), t);
        },
        py::arg("path"), py::kw_only(), py::arg("threads") = py::none(), doc);
}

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

constexpr const char* kPqDoc = R"(Product-quantization search: approximate scores from one code byte per subspace.

``train`` learns 256 centroids per subspace (k-means on a seeded sample), ``add`` encodes vectors,
``search`` scores every code from the query's partial-sum table and keeps the best, optionally
re-scoring the best ``rerank`` exactly. The training, codes and results equal ``ostrel-search``'s PQ
paths on the same data and settings (``--subspaces``, ``--train``, ``--iterations``, ``--seed``).
The index keeps the added vectors beside their codes (for the exact rerank, and the cosine's
magnitudes): n * (4 * dim + subspaces) bytes.

Parameters
----------
dim : int
    The vectors' dimension.
subspaces : int
    Sub-vectors per vector (one code byte each); must divide dim.
metric : {'l2', 'dot', 'cosine'}
    As for FlatIndex.
sample : int, optional
    Training vectors drawn from train()'s input (default 16384; all of them when fewer).
iterations : int, optional
    k-means iterations, 1 to 1000 (default 8).
seed : int, optional
    Seed of the training sample and of k-means (default 1).
threads : int, optional
    Worker threads (default: every CPU this process may use).)";

// The parameters that every search method's docstring starts with.
#define OSTREL_PY_SEARCH_PARAMETERS                    \
    "\n\nParameters\n----------\n"                    \
    "q : numpy.ndarray of float32, shape (nq, dim)\n" \
    "    The queries (any memory layout).\n"          \
    "k : int\n"                                       \
    "    Neighbours per query, at least 1."

constexpr const char* kAddDoc = R"(Appends vectors; their ids continue from ntotal.

Parameters
----------
x : numpy.ndarray of float32, shape (n, dim)
    Any memory layout; copied into the index. Every value must be finite.

Raises
------
TypeError
    x is not a float32 array (convert with x.astype(numpy.float32)).
ValueError
    Wrong shape, a value that is not finite, or (PQIndex) the index is not trained.)";

}  // namespace

void register_indexes(py::module_& m) {
    using Flat = Handle<ostrel_search::FlatIndex>;
    py::class_<Flat> flat(m, "FlatIndex", kFlatDoc);
    flat.def(py::init([](int32_t dim, const std::string& metric, const ThreadCount& threads) {
                 return std::make_unique<Flat>(std::make_unique<ostrel_search::FlatIndex>(dim, metric_of(metric)),
                                              threads_of(threads));
             }),
             py::arg("dim"), py::arg("metric") = "l2", py::kw_only(), py::arg("threads") = py::none());
    bind_common(flat, "FlatIndex");
    flat.def(
            "add",
            [](Flat& h, const ArrayArg<float>& x) {
                h.update(x, [](auto& i, const Matrix& rows, int) { i.add(rows.data.data(), rows.rows); });
            },
            py::arg("x"), kAddDoc)
        .def(
            "search",
            [](const Flat& h, const ArrayArg<float>& q, int64_t k) {
                const Matrix queries = matrix_of(q, "q", h.index->dim());
                const int threads = h.threads;
                return h.search(queries.rows, k_of(k), threads, [&](const ostrel_search::FlatIndex& i, const auto& out) {
                    i.search(queries, threads, out);
                });
            },
            py::arg("q"), py::arg("k"),
            "The k nearest added vectors of every query, best first." OSTREL_PY_SEARCH_PARAMETERS R"(

Returns
-------
distances : numpy.ndarray of float32, shape (nq, k)
    'l2': squared distances (ascending); 'dot', 'cosine': similarities (descending). Ranks beyond
    ntotal hold NaN.
ids : numpy.ndarray of int64, shape (nq, k)
    The neighbours' ids; -1 beyond ntotal.)");
    bind_load(flat, "FlatIndex.load(path, *, threads=None) -> FlatIndex: reads an index written by FlatIndex.save.\n\n"
                    "Raises\n------\nOSError\n    The file is missing, unreadable, damaged, truncated or of another kind.");

    using Pq = Handle<ostrel_search::PqIndex>;
    py::class_<Pq> pq(m, "PQIndex", kPqDoc);
    pq.def(py::init([](int32_t dim, int32_t subspaces, const std::string& metric, int32_t sample, int32_t iterations,
                       uint64_t seed, const ThreadCount& threads) {
               ostrel_search::PqIndexSettings s;
               s.subspaces = subspaces;
               s.sample = sample;
               s.iterations = iterations;
               s.seed = seed;
               return std::make_unique<Pq>(std::make_unique<ostrel_search::PqIndex>(dim, metric_of(metric), s),
                                           threads_of(threads));
           }),
           py::arg("dim"), py::arg("subspaces"), py::arg("metric") = "l2", py::kw_only(), py::arg("sample") = 16384,
           py::arg("iterations") = 8, py::arg("seed") = 1, py::arg("threads") = py::none());
    bind_common(pq, "PQIndex");
    pq.def_property_readonly("subspaces", [](const Pq& h) { return h.index->settings().subspaces; },
                             "int: code bytes per vector.")
        .def_property_readonly("is_trained", [](const Pq& h) { return h.shared([](const auto& i) { return i.trained(); }); },
                               "bool: whether train() has run.")
        .def(
            "train",
            [](Pq& h, const ArrayArg<float>& x) {
                h.update(x, [](auto& i, const Matrix& rows, int threads) { i.train(rows, threads); });
            },
            py::arg("x"),
            R"(Learns the codebooks: 256 centroids per subspace by k-means on a seeded sample of x.

Parameters
----------
x : numpy.ndarray of float32, shape (n, dim)
    At least 256 vectors, every value finite; the index must still be empty.)")
        .def(
            "add",
            [](Pq& h, const ArrayArg<float>& x) {
                h.update(x, [](auto& i, const Matrix& rows, int threads) { i.add(rows, threads); });
            },
            py::arg("x"), kAddDoc)
        .def(
            "search",
            [](const Pq& h, const ArrayArg<float>& q, int64_t k, const std::string& scan, int64_t rerank) {
                const Matrix queries = matrix_of(q, "q", h.index->dim());
                ostrel_search::PqScan path;
                if (scan == "bulk") path = ostrel_search::PqScan::bulk;
                else if (scan == "assemble") path = ostrel_search::PqScan::assemble;
                else throw py::value_error("scan: expected 'bulk' or 'assemble', got '" + scan + "'");
                if (rerank < 0) throw py::value_error("rerank: expected 0 (none) or at least k, got " + std::to_string(rerank));
                const int32_t r = as_int32(rerank, "rerank");
                const int threads = h.threads;
                return h.search(queries.rows, k_of(k), threads, [&](const ostrel_search::PqIndex& i, const auto& out) {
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
    bind_load(pq, "PQIndex.load(path, *, threads=None) -> PQIndex: reads an index written by PQIndex.save.\n\n"
                  "Raises\n------\nOSError\n    The file is missing, unreadable, damaged, truncated or of another kind.");
}

}  // namespace ostrel_py
