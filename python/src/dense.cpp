// dot, l2sq and their many-per-call forms: each result is the bits of ostrel_dot_product_f32 /
// ostrel_euclidean_f32 at the preferred width given, whichever ext path runs it.
#include "arrays.h"
#include "elements.h"
#include "library.h"
#include "module.h"

namespace ostrel_py {
namespace {

// A single score of this many floats (about a microsecond) outweighs a GIL hand-off ten times over;
// shorter ones keep the GIL, since releasing it would cost more than the score.
constexpr int32_t kReleaseGilFromLength = 4096;

int32_t preferred_width(int32_t width) {
    if (width != 256 && width != 512)
        throw py::value_error("width: the preferred width is 256 or 512, got " + std::to_string(width));
    return width;
}

struct Family {
    bool dot;
    const char* single_name;
    decltype(&::ostrel_dot_product_f32) Functions::*single;
    const char* many_name;
    decltype(&::ostrel_dot_product_f32_many) Functions::*many;
    const char* ids_name;
    decltype(&::ostrel_dot_product_f32_ids) Functions::*ids;
};

constexpr Family kDot{true, "ostrel_dot_product_f32", &Functions::ostrel_dot_product_f32, "ostrel_dot_product_f32_many",
                      &Functions::ostrel_dot_product_f32_many, "ostrel_dot_product_f32_ids",
                      &Functions::ostrel_dot_product_f32_ids};
constexpr Family kL2sq{false, "ostrel_euclidean_f32", &Functions::ostrel_euclidean_f32, "ostrel_euclidean_f32_many",
                       &Functions::ostrel_euclidean_f32_many, "ostrel_euclidean_f32_ids",
                       &Functions::ostrel_euclidean_f32_ids};

py::object single(const Family& family, const py::handle& a, const py::handle& b, int32_t width,
                  const py::handle& dtype) {
    const int32_t w = preferred_width(width);
    const Elements kind = elements_of(a, dtype);
    if (kind != Elements::kF32) return typed_single(family.dot, kind, a, b, w);
    const In<float> va = take<float>(a, "a", 1);
    const In<float> vb = take<float>(b, "b", 1);
    same(vb.dim(0), va.dim(0), "b", "length", "a's length");
    const int32_t n = as_int32(va.dim(0), "a: length");
    const auto f = require(functions().*family.single, family.single_name);
    if (n < kReleaseGilFromLength) return py::float_(f(w, va.data, 0, vb.data, 0, n));
    float score;
    {
        py::gil_scoped_release nogil;
        score = f(w, va.data, 0, vb.data, 0, n);
    }
    return py::float_(score);
}

py::object many(const Family& family, const py::handle& queries, const py::handle& rows, int32_t width,
               const py::handle& out_arg, const py::handle& dtype) {
    const int32_t w = preferred_width(width);
    const Elements kind = elements_of(rows, dtype);
    if (kind != Elements::kF32) return typed_many(family.dot, kind, queries, rows, w, out_arg);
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

py::object by_ids(const Family& family, const py::handle& query, const py::handle& rows, const py::handle& ids,
                  int32_t width, const py::handle& dtype) {
    const int32_t w = preferred_width(width);
    const Elements kind = elements_of(rows, dtype);
    if (kind != Elements::kF32) return typed_ids(family.dot, kind, query, rows, ids, w);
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
    return std::move(out);
}

}  // namespace

void register_dense(py::module_& m) {
    using namespace py::literals;
    m.def("dot", [](py::handle a, py::handle b, int32_t width, py::handle dtype) { return single(kDot, a, b, width, dtype); },
          "a"_a, "b"_a, "width"_a = 512, py::kw_only(), "dtype"_a = py::none(),
          R"(dot(a, b, width=512) -> float

The bits of ostrel_dot_product_f32(width, a, 0, b, 0, len(a)), i.e. of the core's
dot_product_f32: length 2 -> the 64 order, <= 7 -> 128, width 512 and >= 16 -> 512, else 256.
a, b: 1-D float32 arrays of the same length. width: the preferred width, 256 or 512.
Returns the float32 result as a Python float (exactly the same value).
Other element types (both arrays alike): float16 (ostrel_dot_product_f16: the float32 call on the
exactly widened values), a uint16 array of bfloat16 patterns with dtype='bf16' (ostrel_dot_product_bf16),
int8 / uint8 (ostrel_dot_product_i8 / _u8: the exact sum, a Python int).)");
    m.def("l2sq", [](py::handle a, py::handle b, int32_t width, py::handle dtype) { return single(kL2sq, a, b, width, dtype); },
          "a"_a, "b"_a, "width"_a = 512, py::kw_only(), "dtype"_a = py::none(),
          R"(l2sq(a, b, width=512) -> float

The squared Euclidean distance: the bits of ostrel_euclidean_f32(width, a, 0, b, 0, len(a)),
i.e. of the core's euclidean_f32. Arguments as for dot().)");
    m.def("dot_many",
          [](py::handle q, py::handle r, int32_t width, py::handle out, py::handle dtype) {
              return many(kDot, q, r, width, out, dtype);
          },
          "queries"_a, "rows"_a, "width"_a = 512, py::kw_only(), "out"_a = py::none(), "dtype"_a = py::none(),
          R"(dot_many(queries, rows, width=512, *, out=None) -> numpy.ndarray (nq, nr) float32

out[i, j] has the bits of dot(queries[i], rows[j], width), computed by one call of
ostrel_dot_product_f32_many. queries: (nq, d) float32, rows: (nr, d) float32, both C-contiguous.
out: None (a new array), or a writable C-contiguous (nq, nr) float32 array sharing no memory with
queries or rows, which is written and returned (no allocation per call).
rows of float16, or uint16 bfloat16 patterns with dtype='bf16': float32 queries against them
(ostrel_dot_product_f16_many / _bf16_many). int8 / uint8 rows and queries: out is int64, the exact sums.)");
    m.def("l2sq_many",
          [](py::handle q, py::handle r, int32_t width, py::handle out, py::handle dtype) {
              return many(kL2sq, q, r, width, out, dtype);
          },
          "queries"_a, "rows"_a, "width"_a = 512, py::kw_only(), "out"_a = py::none(), "dtype"_a = py::none(),
          R"(l2sq_many(queries, rows, width=512, *, out=None) -> numpy.ndarray (nq, nr) float32

out[i, j] has the bits of l2sq(queries[i], rows[j], width), computed by one call of
ostrel_euclidean_f32_many. Arguments as for dot_many().)");
    m.def("dot_ids",
          [](py::handle q, py::handle r, py::handle ids, int32_t width, py::handle dtype) {
              return by_ids(kDot, q, r, ids, width, dtype);
          },
          "query"_a, "rows"_a, "ids"_a, "width"_a = 512, py::kw_only(), "dtype"_a = py::none(),
          R"(dot_ids(query, rows, ids, width=512) -> numpy.ndarray (len(ids),) float32

out[k] has the bits of dot(query, rows[ids[k]], width), computed by one call of
ostrel_dot_product_f32_ids (reranking). query: (d,) float32; rows: (nr, d) float32;
ids: 1-D int64, each in 0 .. nr - 1, any order, repeats allowed.)");
    m.def("l2sq_ids",
          [](py::handle q, py::handle r, py::handle ids, int32_t width, py::handle dtype) {
              return by_ids(kL2sq, q, r, ids, width, dtype);
          },
          "query"_a, "rows"_a, "ids"_a, "width"_a = 512, py::kw_only(), "dtype"_a = py::none(),
          R"(l2sq_ids(query, rows, ids, width=512) -> numpy.ndarray (len(ids),) float32

out[k] has the bits of l2sq(query, rows[ids[k]], width), computed by one call of
ostrel_euclidean_f32_ids. Arguments as for dot_ids().)");
}

}  // namespace ostrel_py
