// The three call shapes of a score family over one element type (a single score, every query against
// every row, one query against rows picked by id), checked and run the same way for every type: the
// dense functions' float32, f16, bf16, i8 and u8 and the Hamming distance over packed bits.
#pragma once

#include <type_traits>

#include "arrays.h"
#include "library.h"

namespace ostrel_py {

// A single score of this many elements (about a microsecond for float32) outweighs a GIL hand-off
// ten times over; shorter ones keep the GIL, since releasing it would cost more than the score.
constexpr int64_t kReleaseGilFromLength = 4096;

// The C functions of one family and element type, from library.h's table. Row: the element of both
// single operands and of the rows; Query: the many forms' query element; Result: the score.
template <class Row, class Query, class Result, class Single, class Many, class Ids>
struct Kernels {
    using row = Row;
    using query = Query;
    using result = Result;
    const char* single_name;
    Single single;
    const char* many_name;
    Many many;
    const char* ids_name;
    Ids ids;
};

template <class Row, class Query, class Result, class Single, class Many, class Ids>
Kernels<Row, Query, Result, Single, Many, Ids> kernels(const char* single_name, Single single, const char* many_name,
                                                      Many many, const char* ids_name, Ids ids) {
    return {single_name, single, many_name, many, ids_name, ids};
}

// The dtype rules of one call's arrays: the vectors (single operand a, the rows), the second single
// operand (b: a's dtype) and the queries of the many forms.
struct OperandRules {
    DtypeRule vectors;
    DtypeRule second;
    DtypeRule queries;
};

// f(width, args...) where the C function takes a preferred width (the float types'), else f(args...).
template <class F, class... A>
auto call(F f, int32_t width, A... args) {
    if constexpr (std::is_invocable_v<F, int32_t, A...>) return f(width, args...);
    else return f(args...);
}

inline py::object to_python(float v) { return py::float_(v); }
inline py::object to_python(int64_t v) { return py::int_(v); }
inline py::object to_python(uint64_t v) { return py::int_(v); }

// length_of(elements, what) is the length the C call takes for vectors of `elements` elements (the
// elements themselves, or a bit count), or a ValueError starting with `what`.
template <class K, class Length>
py::object score_single(const K& k, const OperandRules& rules, const py::handle& a, const py::handle& b,
                        int32_t width, Length length_of) {
    using Row = typename K::row;
    const In<Row> va = take<Row>(a, "a", 1, rules.vectors);
    const In<Row> vb = take<Row>(b, "b", 1, rules.second);
    same(vb.dim(0), va.dim(0), "b", "length", "a's length");
    const int32_t n = length_of(va.dim(0), "a: length");
    const auto f = require(k.single, k.single_name);
    if (va.dim(0) < kReleaseGilFromLength) return to_python(call(f, width, va.data, 0, vb.data, 0, n));
    typename K::result score;
    {
        py::gil_scoped_release nogil;
        score = call(f, width, va.data, 0, vb.data, 0, n);
    }
    return to_python(score);
}

template <class K, class Length>
py::object score_many(const K& k, const OperandRules& rules, const py::handle& queries, const py::handle& rows,
                      int32_t width, const py::handle& out_arg, Length length_of) {
    using Result = typename K::result;
    const In<typename K::query> q = take<typename K::query>(queries, "queries", 2, rules.queries);
    const In<typename K::row> r = take<typename K::row>(rows, "rows", 2, rules.vectors);
    same(r.dim(1), q.dim(1), "rows", "dimension", "the queries' dimension");
    const int32_t length = length_of(q.dim(1), "queries: dimension");
    const int64_t nq = q.dim(0), nr = r.dim(0), d = q.dim(1);
    const auto f = require(k.many, k.many_name);
    py::object out;
    Result* o = nullptr;
    if (out_arg.is_none()) {
        py::array_t<Result> fresh({nq, nr});
        o = fresh.mutable_data();
        out = std::move(fresh);
    } else {
        o = take_output<Result>(out_arg, "out", {nq, nr}, {&q.array, &r.array});
        out = py::reinterpret_borrow<py::object>(out_arg);
    }
    py::gil_scoped_release nogil;
    call(f, width, q.data, d, nq, r.data, d, nr, length, o, nr);
    return out;
}

template <class K, class Length>
py::object score_ids(const K& k, const OperandRules& rules, const py::handle& query, const py::handle& rows,
                     const py::handle& ids, int32_t width, Length length_of) {
    using Result = typename K::result;
    const In<typename K::query> q = take<typename K::query>(query, "query", 1, rules.queries);
    const In<typename K::row> r = take<typename K::row>(rows, "rows", 2, rules.vectors);
    const In<int64_t> id = take<int64_t>(ids, "ids", 1);
    same(r.dim(1), q.dim(0), "rows", "dimension", "the query's length");
    const int32_t length = length_of(q.dim(0), "query: length");
    const int64_t count = id.dim(0), nr = r.dim(0), d = q.dim(0);
    const auto f = require(k.ids, k.ids_name);
    py::array_t<Result> out(count);
    Result* o = out.mutable_data();
    // The C calls read checked copies of the ids (run_checked): another thread writing into the
    // caller's array meanwhile cannot send a read outside rows.
    int64_t bad_id = 0, bad = -1;
    {
        py::gil_scoped_release nogil;
        bad = run_checked(
            id.data, count, 1, &bad_id, [nr](int64_t i) { return i >= 0 && i < nr; },
            [&](const int64_t* chunk, int64_t first, int64_t n) {
                call(f, width, q.data, r.data, d, chunk, n, length, o + first);
            });
    }
    if (bad >= 0)
        throw py::value_error("ids: ids[" + std::to_string(bad) + "] = " + std::to_string(bad_id) + " is outside 0 .. " +
                              std::to_string(nr - 1) + " (rows has " + std::to_string(nr) + " rows)");
    return std::move(out);
}

}  // namespace ostrel_py
