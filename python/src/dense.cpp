// dot, l2sq and their many-per-call forms: each result is the bits of ostrel_dot_product_f32 /
// ostrel_euclidean_f32 at the preferred width given, whichever ext path runs it.
#include "arrays.h"
#include "fast_call.h"
#include "library.h"
#include "module.h"
#include "typed.h"

namespace ostrel_py {
namespace {

// A single score of this many floats (about a microsecond) outweighs a GIL hand-off ten times over;
// shorter ones keep the GIL, since releasing it would cost more than the score.
constexpr int32_t kReleaseGilFromLength = 4096;

[[noreturn]] void refuse_width(const std::string& given) {
    throw py::value_error("width: the preferred width is 256 or 512, got " + given);
}

int32_t preferred_width(int32_t width) {
    if (width != 256 && width != 512) refuse_width(std::to_string(width));
    return width;
}

struct Family {
    const char* module_name;  // the module's function; _many and _ids are its many-per-call forms
    const char* single_name;
    decltype(&::ostrel_dot_product_f32) Functions::*single;
    const char* many_name;
    decltype(&::ostrel_dot_product_f32_many) Functions::*many;
    const char* ids_name;
    decltype(&::ostrel_dot_product_f32_ids) Functions::*ids;
};

constexpr Family kDot{"dot", "ostrel_dot_product_f32", &Functions::ostrel_dot_product_f32, "ostrel_dot_product_f32_many",
                      &Functions::ostrel_dot_product_f32_many, "ostrel_dot_product_f32_ids",
                      &Functions::ostrel_dot_product_f32_ids};
constexpr Family kL2sq{"l2sq", "ostrel_euclidean_f32", &Functions::ostrel_euclidean_f32, "ostrel_euclidean_f32_many",
                       &Functions::ostrel_euclidean_f32_many, "ostrel_euclidean_f32_ids",
                       &Functions::ostrel_euclidean_f32_ids};

// Every family the module defines: the tests read it as _dense_families (module name -> C single call).
constexpr const Family* kFamilies[] = {&kDot, &kL2sq};

double single(const Family& family, const py::handle& a, const py::handle& b, int32_t width) {
    const int32_t w = preferred_width(width);
    const In<float> va = take<float>(a, "a", 1);
    const In<float> vb = take<float>(b, "b", 1);
    same(vb.dim(0), va.dim(0), "b", "length", "a's length");
    const int32_t n = as_int32(va.dim(0), "a: length");
    const auto f = require(functions().*family.single, family.single_name);
    if (n < kReleaseGilFromLength) return f(w, va.data, 0, vb.data, 0, n);
    py::gil_scoped_release nogil;
    return f(w, va.data, 0, vb.data, 0, n);
}

// dot / l2sq as fast calls: two 1-D float32 C-contiguous arrays of one length below the GIL threshold
// and a valid width go straight to the C call; anything else takes single(), which raises the
// module's errors (or releases the GIL for a long score).
constexpr FastSignature<3> kDotSignature{"dot", {"a", "b", "width"}, 2};
constexpr FastSignature<3> kL2sqSignature{"l2sq", {"a", "b", "width"}, 2};

bool plain_vector(PyObject* o) {
    static PyObject* const f32 = py::dtype::of<float>().release().ptr();  // lives as long as NumPy
    const auto& api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(o)) return false;
    const auto* p = py::detail::array_proxy(o);
    return p->nd == 1 && (p->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0 &&
           (p->descr == f32 || api.PyArray_EquivTypes_(p->descr, f32));
}

template <const Family& family, const FastSignature<3>& sig>
PyObject* single_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 3> slot;
    if (!parse_fast_arguments(sig, args, nargs, kwnames, slot)) return nullptr;
    return fast_call_guard([&]() -> PyObject* {
        int32_t width = 512;
        if (slot[2] != nullptr) {
            if (!PyLong_Check(slot[2]))
                throw py::type_error("width: expected an int (256 or 512), got " +
                                     std::string(Py_TYPE(slot[2])->tp_name));
            int overflow = 0;
            const long w = PyLong_AsLongAndOverflow(slot[2], &overflow);
            if (overflow != 0 || (w != 256 && w != 512)) refuse_width(py::str(slot[2]));
            width = static_cast<int32_t>(w);
        }
        const auto f = functions().*family.single;
        if (f != nullptr && plain_vector(slot[0]) && plain_vector(slot[1])) {
            const auto* a = py::detail::array_proxy(slot[0]);
            const auto* b = py::detail::array_proxy(slot[1]);
            const Py_intptr_t n = a->dimensions[0];
            if (b->dimensions[0] == n && n < kReleaseGilFromLength)
                return PyFloat_FromDouble(f(width, reinterpret_cast<const float*>(a->data), 0,
                                            reinterpret_cast<const float*>(b->data), 0, static_cast<int32_t>(n)));
        }
        return PyFloat_FromDouble(single(family, slot[0], slot[1], width));
    });
}

py::object many(const Family& family, const py::handle& queries, const py::handle& rows, int32_t width,
               const py::handle& out_arg) {
    const int32_t w = preferred_width(width);
    const In<float> q = take<float>(queries, "queries", 2);
    const In<float> r = take<float>(rows, "rows", 2);
    same(r.dim(1), q.dim(1), "rows", "dimension", "the queries' dimension");
    const int32_t length = as_int32(q.dim(1), "queries: dimension");
    const int64_t nq = q.dim(0), nr = r.dim(0);
    const auto f = require(functions().*family.many, family.many_name);
    py::object out;
    float* o = nullptr;
    if (out_arg.is_none()) {
        py::array_t<float> fresh({nq, nr});
        o = fresh.mutable_data();
        out = std::move(fresh);
    } else {
        o = take_output<float>(out_arg, "out", {nq, nr}, {&q.array, &r.array});
        out = py::reinterpret_borrow<py::object>(out_arg);
    }
    py::gil_scoped_release nogil;
    f(w, q.data, length, nq, r.data, length, nr, length, o, nr);
    return out;
}

py::array_t<float> by_ids(const Family& family, const py::handle& query, const py::handle& rows,
                          const py::handle& ids, int32_t width) {
    const int32_t w = preferred_width(width);
    const In<float> q = take<float>(query, "query", 1);
    const In<float> r = take<float>(rows, "rows", 2);
    const In<int64_t> k = take<int64_t>(ids, "ids", 1);
    same(r.dim(1), q.dim(0), "rows", "dimension", "the query's length");
    const int32_t length = as_int32(q.dim(0), "query: length");
    const int64_t count = k.dim(0), nr = r.dim(0);
    const auto f = require(functions().*family.ids, family.ids_name);
    py::array_t<float> out(count);
    float* o = out.mutable_data();
    // The C calls read checked copies of the ids (run_checked): another thread writing into the
    // caller's array meanwhile cannot send a read outside rows.
    int64_t bad_id = 0, bad = -1;
    {
        py::gil_scoped_release nogil;
        bad = run_checked(
            k.data, count, 1, &bad_id, [nr](int64_t id) { return id >= 0 && id < nr; },
            [&](const int64_t* chunk, int64_t first, int64_t n) {
                f(w, q.data, r.data, length, chunk, n, length, o + first);
            });
    }
    if (bad >= 0)
        throw py::value_error("ids: ids[" + std::to_string(bad) + "] = " + std::to_string(bad_id) + " is outside 0 .. " +
                              std::to_string(nr - 1) + " (rows has " + std::to_string(nr) + " rows)");
    return out;
}

}  // namespace

// The parameter sections that dot's and l2sq's docstrings share.
#define OSTREL_PY_SINGLE_SECTIONS                                    \
    "\n\nParameters\n----------\n"                        \
    "a, b : numpy.ndarray of float32, shape (n,)\n"        \
    "    C-contiguous, the same length.\n"                 \
    "width : int\n"                                        \
    "    The preferred width, 256 or 512.\n\n"             \
    "Returns\n-------\nfloat\n"                            \
    "    The float32 result as a Python float (exactly the same value)."

void register_dense(py::module_& m) {
    using namespace py::literals;
    static PyMethodDef dot_def{"dot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(single_fast<kDot, kDotSignature>)),
                               METH_FASTCALL | METH_KEYWORDS,
                               R"(dot(a: numpy.ndarray[numpy.float32], b: numpy.ndarray[numpy.float32], width: int = 512) -> float

The bits of ostrel_dot_product_f32(width, a, 0, b, 0, len(a)), i.e. of the core's
dot_product_f32: length 2 -> the 64 order, <= 7 -> 128, width 512 and >= 16 -> 512, else 256.)" OSTREL_PY_SINGLE_SECTIONS};
    static PyMethodDef l2sq_def{"l2sq", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(single_fast<kL2sq, kL2sqSignature>)),
                                METH_FASTCALL | METH_KEYWORDS,
                                R"(l2sq(a: numpy.ndarray[numpy.float32], b: numpy.ndarray[numpy.float32], width: int = 512) -> float

The squared Euclidean distance (smaller is nearer): the bits of
ostrel_euclidean_f32(width, a, 0, b, 0, len(a)), i.e. of the core's euclidean_f32.)" OSTREL_PY_SINGLE_SECTIONS};
    add_fast_function(m, &dot_def);
    add_fast_function(m, &l2sq_def);
    m.def("dot_many",
          [](ArrayArg<float> q, ArrayArg<float> r, int32_t width, OptionalArrayArg<float> out) {
              return ArrayResult<float>{many(kDot, q, r, width, out)};
          },
          "queries"_a, "rows"_a, "width"_a = 512, py::kw_only(), "out"_a = py::none(),
          R"(Every query's dot product with every row (larger is nearer), by one call of
ostrel_dot_product_f32_many: out[i, j] has the bits of dot(queries[i], rows[j], width).

Parameters
----------
queries : numpy.ndarray of float32, shape (nq, d)
    C-contiguous.
rows : numpy.ndarray of float32, shape (nr, d)
    C-contiguous.
width : int
    The preferred width, 256 or 512.
out : numpy.ndarray of float32, shape (nq, nr), optional
    Writable, C-contiguous, sharing no memory with queries or rows: written and returned (no
    allocation per call). None: a new array.

Returns
-------
numpy.ndarray of float32, shape (nq, nr))");
    m.def("l2sq_many",
          [](ArrayArg<float> q, ArrayArg<float> r, int32_t width, OptionalArrayArg<float> out) {
              return ArrayResult<float>{many(kL2sq, q, r, width, out)};
          },
          "queries"_a, "rows"_a, "width"_a = 512, py::kw_only(), "out"_a = py::none(),
          R"(Every query's squared Euclidean distance to every row (smaller is nearer), by one call
of ostrel_euclidean_f32_many: out[i, j] has the bits of l2sq(queries[i], rows[j], width).

Parameters
----------
queries, rows, width, out
    As for dot_many().

Returns
-------
numpy.ndarray of float32, shape (nq, nr))");
    m.def("dot_ids",
          [](ArrayArg<float> q, ArrayArg<float> r, ArrayArg<int64_t> ids, int32_t width) {
              return by_ids(kDot, q, r, ids, width);
          },
          "query"_a, "rows"_a, "ids"_a, "width"_a = 512,
          R"(Dot products of one query with the rows picked by id (reranking), by one call of
ostrel_dot_product_f32_ids: out[k] has the bits of dot(query, rows[ids[k]], width).

Parameters
----------
query : numpy.ndarray of float32, shape (d,)
rows : numpy.ndarray of float32, shape (nr, d)
ids : numpy.ndarray of int64, shape (n,)
    Each in 0 .. nr - 1, any order, repeats allowed.
width : int
    The preferred width, 256 or 512.

Returns
-------
numpy.ndarray of float32, shape (n,))");
    m.def("l2sq_ids",
          [](ArrayArg<float> q, ArrayArg<float> r, ArrayArg<int64_t> ids, int32_t width) {
              return by_ids(kL2sq, q, r, ids, width);
          },
          "query"_a, "rows"_a, "ids"_a, "width"_a = 512,
          R"(Squared distances of one query to the rows picked by id (smaller is nearer), by one
call of ostrel_euclidean_f32_ids: out[k] has the bits of l2sq(query, rows[ids[k]], width).

Parameters
----------
query, rows, ids, width
    As for dot_ids().

Returns
-------
numpy.ndarray of float32, shape (n,))");
    py::dict families;
    for (const Family* family : kFamilies) families[family->module_name] = family->single_name;
    m.attr("_dense_families") = families;
}

}  // namespace ostrel_py
