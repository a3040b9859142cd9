// What every index class of the module shares (indexes.cpp binds FlatIndex and PQIndex, each next
// index kind is one more such file): argument checks, the handle that holds one index of the layer with
// its lock and thread count, and the members, save / load and pickling every class has. Inputs are copied
// into the index (or into one query matrix) while the GIL is held, so no other Python thread can change
// them during the work; the work then runs without the GIL, under the index's own lock (searches share
// it, add / train take it alone).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "arrays.h"
#include "dataset.h"
#include "element_types.h"
#include "index_common.h"
#include "metric.h"
#include "parallel.h"
#include "typed.h"

namespace ostrel_py {

using Results = std::tuple<py::array_t<float>, py::array_t<int64_t>>;

// The parameters that every search method's docstring starts with.
#define OSTREL_PY_SEARCH_PARAMETERS                    \
    "\n\nParameters\n----------\n"                    \
    "q : numpy.ndarray of float32, shape (nq, dim)\n" \
    "    The queries (any memory layout).\n"          \
    "k : int\n"                                       \
    "    Neighbours per query, at least 1."

ostrel_search::Metric metric_of(const std::string& name);
// None: every CPU this process may use; otherwise 1 .. 1024.
int threads_of(const ThreadCount& arg);
// A MemoryError, before allocating, when `bytes` exceed what this process may allocate (beyond it the
// system would kill the interpreter as the pages are touched).
void check_memory(double bytes, const std::string& what);
// A copy of a 2-D float32 array (any strides) with `dim` columns.
ostrel_search::Matrix matrix_of(const ArrayArg<float>& arg, const char* name, int32_t dim);
int32_t k_of(int64_t k);
// dtype= of an index class: None ('f32') or the name of a type `allowed` takes (null: every type).
ostrel_search::ElementType index_dtype_of(const py::handle& dtype, bool (*allowed)(ostrel_search::ElementType) = nullptr);
// A checked copy (made with the GIL) of a 2-D array of rows of `type`: `dim` columns of its NumPy dtype
// (f16 float16, bf16 uint16, u8 uint8, i8 int8), b1 (dim + 7) / 8 packed uint8 bytes.
std::vector<uint8_t> typed_rows_of(const py::handle& obj, const char* name, ostrel_search::ElementType type, int32_t dim,
                                   int64_t* rows);
// The same for f16 / bf16 rows, as their 16-bit patterns.
std::vector<uint16_t> half_rows_of(const py::handle& obj, const char* name, ostrel_search::ElementType type,
                                   int32_t dim, int64_t* rows);
std::string path_of(const PathArgument& arg);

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
        const ostrel_search::Matrix rows = matrix_of(x, "x", index->dim());
        const int t = threads;  // read with the GIL, which guards the attribute
        exclusive([&](Index& i) {
            f(i, rows, t);
            return 0;
        });
    }
    // For an index of float32 rows, update(x, f); otherwise g(index, patterns, n, threads) alone on the
    // index, with x's n rows of the index's f16 / bf16 patterns copied (their dtype checked) with the GIL.
    template <class F, class G>
    void update_rows(const py::handle& x, F&& f, G&& g) {
        const ostrel_search::ElementType type = index->element_type();
        if (type == ostrel_search::ElementType::f32) return update(ArrayArg<float>{x}, std::forward<F>(f));
        int64_t n = 0;
        const std::vector<uint16_t> rows = half_rows_of(x, "x", type, index->dim(), &n);
        const int t = threads;  // read with the GIL, which guards the attribute
        exclusive([&](Index& i) {
            g(i, rows.data(), n, t);
            return 0;
        });
    }
    // f(index, queries, threads, out) shared on the index, over a copy of q (the index's dim columns);
    // the results are allocated with the GIL, then filled without it.
    template <class F>
    Results search(const ArrayArg<float>& q, int64_t k_arg, F&& f) const {
        const ostrel_search::Matrix queries = matrix_of(q, "q", index->dim());
        const int32_t k = k_of(k_arg);
        const int workers = threads;  // read with the GIL, which guards the attribute
        const int64_t query_count = queries.rows;
        // The results, the index layer's own ids and keys of the same shape, and a top-k per query in
        // each worker (8 bytes a candidate).
        check_memory((20.0 + 8.0 * workers) * static_cast<double>(query_count) * k,
                     "search: the results of " + std::to_string(query_count) + " queries x k " + std::to_string(k));
        py::array_t<float> distances({static_cast<py::ssize_t>(query_count), static_cast<py::ssize_t>(k)});
        py::array_t<int64_t> ids({static_cast<py::ssize_t>(query_count), static_cast<py::ssize_t>(k)});
        const ostrel_search::ResultsOut out{k, distances.mutable_data(), ids.mutable_data()};
        shared([&](const Index& index) {
            f(index, queries, workers, out);
            return 0;
        });
        return {distances, ids};
    }
};

// The metric's name: "hamming" for an index of packed bits (FlatIndex's b1), else the metric's.
template <class Index>
auto metric_text(const Index& i, int) -> decltype(i.element_type(), std::string()) {
    if (i.element_type() == ostrel_search::ElementType::b1) return "hamming";
    return ostrel_search::metric_name(i.metric());
}
template <class Index>
std::string metric_text(const Index& i, long) {
    return ostrel_search::metric_name(i.metric());
}

// What every index class has: its shape, thread count, length, save and repr.
template <class Index>
void bind_common(py::class_<Handle<Index>>& c, const char* name) {
    using H = Handle<Index>;
    c.def_property_readonly("dim", [](const H& h) { return h.index->dim(); }, "int: the vectors' dimension.")
        .def_property_readonly("metric", [](const H& h) { return metric_text(*h.index, 0); },
                               "str: 'l2' (squared Euclidean distance), 'dot', 'cosine' or (FlatIndex of b1) 'hamming'.")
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
                   metric_text(*h.index, 0) + "', ntotal=" +
                   std::to_string(h.shared([](const Index& i) { return i.size(); })) + ")";
        });
}

// Index::load(path, extra...) without the GIL; a refused file raises OSError.
template <class Index, class... Extra>
std::unique_ptr<Index> load_file(const std::string& path, Extra&&... extra) {
    return on_file([&] {
        py::gil_scoped_release released;
        return Index::load(path, std::forward<Extra>(extra)...);
    });
}

// Pickling: the state is the index file's bytes (through a private temporary directory, since the
// file layer writes and reads files), so an unpickled index passes the same checks as a loaded one; it
// runs on every CPU of the process that unpickles it.
// f(path), `path` a file name in a new private temporary directory that is removed afterwards (by
// its finalizer when f throws).
template <class F>
auto in_temporary_directory(F&& f) {
    const py::object directory = py::module_::import("tempfile").attr("TemporaryDirectory")();
    auto result = f(directory.attr("name").cast<std::string>() + "/index.ostrel");
    directory.attr("cleanup")();
    return result;
}

template <class Index>
py::bytes index_bytes(const Handle<Index>& h) {
    return in_temporary_directory([&](const std::string& path) {
        on_file([&] {
            return h.shared([&](const Index& i) {
                i.save(path);
                return 0;
            });
        });
        const py::object file = py::module_::import("io").attr("open")(path, "rb");
        const py::bytes data = file.attr("read")();
        file.attr("close")();
        return data;
    });
}

template <class Index>
std::unique_ptr<Handle<Index>> index_from_bytes(const py::bytes& data) {
    std::unique_ptr<Index> index = in_temporary_directory([&](const std::string& path) {
        const py::object file = py::module_::import("io").attr("open")(path, "wb");
        file.attr("write")(data);
        file.attr("close")();
        return load_file<Index>(path);
    });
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
            return std::make_unique<Handle<Index>>(load_file<Index>(p), t);
        },
        py::arg("path"), py::kw_only(), py::arg("threads") = py::none(), doc);
}

}  // namespace ostrel_py
