// dot, l2sq and their many forms over f16, bf16, i8 and u8 arrays, and Hamming distances over packed
// bits: each result is the bits of the ext library's call for that type (f16/bf16: the float32 call on
// the exactly widened operands; i8/u8: the exact int64 sum), whichever path runs it.
#include "elements.h"

#include "arrays.h"
#include "library.h"
#include "module.h"

namespace ostrel_py {

namespace {

// The dtype is looked up by name because C++ has no built-in half type to derive it from. A plain
// static object would be destroyed at process exit, when the interpreter may already be gone; the
// leaked pointer avoids that.
const py::dtype& float16_dtype() {
    static const py::dtype* const d = new py::dtype("float16");  // never released, as in take()
    return *d;
}

// A non-array gives false instead of an error, so callers can try one dtype after another. The
// pointer test settles the usual case, numpy's shared built-in descriptors; the equivalence call
// catches a separate descriptor object of the same type. Byte-swapped float16 is not equivalent
// and gives false.
bool has_dtype(const py::handle& obj, const py::dtype& want) {
    if (!py::isinstance<py::array>(obj)) return false;
    PyObject* have = py::detail::array_proxy(obj.ptr())->descr;
    return have == want.ptr() || py::detail::npy_api::get().PyArray_EquivTypes_(have, want.ptr());
}

// Each T has its own static, so the wanted dtype is built once per element type and reused by
// later calls.
template <class T>
bool is(const py::handle& obj) {
    static const py::dtype* const want = new py::dtype(py::dtype::of<T>());
    return has_dtype(obj, *want);
}

// The 16-bit kinds' arrays as uint16_t bit patterns.
In<uint16_t> take_half(Elements kind, const py::handle& obj, const char* name, int ndim) {
    // Both branches read the elements as uint16_t; only the numpy dtype asked for differs. Any
    // kind other than kF16 falls through to the bf16 rule, so callers must deal with i8 and u8
    // first.
    if (kind == Elements::kF16) return take_as<uint16_t>(obj, name, ndim, float16_dtype(), "float16");
    return take_as<uint16_t>(obj, name, ndim, py::dtype::of<uint16_t>(), "uint16 (bf16 bit patterns)");
}

// Pointers to members of Functions, not function addresses: the table can be constant, and the
// address is read from functions() at each use. The half fields are typed by the f16 declarations
// and also hold the bf16 entries, so both kinds must keep identical signatures, as must dot and
// l2.
struct Typed {
    decltype(&::ostrel_dot_product_f16) Functions::*half;
    decltype(&::ostrel_dot_product_f16_many) Functions::*half_many;
    decltype(&::ostrel_dot_product_f16_ids) Functions::*half_ids;
    decltype(&::ostrel_dot_product_i8) Functions::*i8;
    decltype(&::ostrel_dot_product_i8_many) Functions::*i8_many;
    decltype(&::ostrel_dot_product_i8_ids) Functions::*i8_ids;
    decltype(&::ostrel_dot_product_u8) Functions::*u8;
    decltype(&::ostrel_dot_product_u8_many) Functions::*u8_many;
    decltype(&::ostrel_dot_product_u8_ids) Functions::*u8_ids;
};

// By metric (dot, l2) and 16-bit kind (f16, bf16).
const Typed& typed(bool dot, Elements kind) {
    // The first index is the metric with euclidean at 0, the second the 16-bit kind with f16 at 0.
    // The i8 and u8 entries are repeated in both columns of a metric and must stay equal there.
    static const Typed kTyped[2][2] = {
        {{&Functions::ostrel_euclidean_f16, &Functions::ostrel_euclidean_f16_many, &Functions::ostrel_euclidean_f16_ids,
          &Functions::ostrel_euclidean_i8, &Functions::ostrel_euclidean_i8_many, &Functions::ostrel_euclidean_i8_ids,
          &Functions::ostrel_euclidean_u8, &Functions::ostrel_euclidean_u8_many, &Functions::ostrel_euclidean_u8_ids},
         {&Functions::ostrel_euclidean_bf16, &Functions::ostrel_euclidean_bf16_many,
          &Functions::ostrel_euclidean_bf16_ids, &Functions::ostrel_euclidean_i8, &Functions::ostrel_euclidean_i8_many,
          &Functions::ostrel_euclidean_i8_ids, &Functions::ostrel_euclidean_u8, &Functions::ostrel_euclidean_u8_many,
          &Functions::ostrel_euclidean_u8_ids}},
        {{&Functions::ostrel_dot_product_f16, &Functions::ostrel_dot_product_f16_many,
          &Functions::ostrel_dot_product_f16_ids, &Functions::ostrel_dot_product_i8,
          &Functions::ostrel_dot_product_i8_many, &Functions::ostrel_dot_product_i8_ids,
          &Functions::ostrel_dot_product_u8, &Functions::ostrel_dot_product_u8_many,
          &Functions::ostrel_dot_product_u8_ids},
         {&Functions::ostrel_dot_product_bf16, &Functions::ostrel_dot_product_bf16_many,
          &Functions::ostrel_dot_product_bf16_ids, &Functions::ostrel_dot_product_i8,
          &Functions::ostrel_dot_product_i8_many, &Functions::ostrel_dot_product_i8_ids,
          &Functions::ostrel_dot_product_u8, &Functions::ostrel_dot_product_u8_many,
          &Functions::ostrel_dot_product_u8_ids}},
    };
    // Every kind but bf16 selects column 0. typed(true, kI8) gives kTyped[1][0], whose i8 fields
    // are the dot products, so an integer kind needs no column of its own.
    return kTyped[dot ? 1 : 0][kind == Elements::kBF16 ? 1 : 0];
}

// The function was picked through the table, so its exact name is not at hand and the description
// is generic. The Hamming calls below know theirs and use require directly.
template <class F>
F need(F f) {
    return require(f, "an ostrel_* function of this element type");
}

// call(chunk, first, n) over checked copies of the ids (run_checked), without the GIL: another thread
// writing into the caller's array meanwhile cannot send a read outside rows.
template <class Call>
void over_checked_ids(const In<int64_t>& k, int64_t nr, Call call) {
    // bad is the position of the first refused id as run_checked reports it, negative when there
    // is none; bad_id receives the value itself.
    int64_t bad_id = 0, bad = -1;
    {
        // The GIL is released for this inner block only and is held again when the error below is
        // raised. call runs inside it, so it may use raw pointers and numbers but no Python
        // object.
        py::gil_scoped_release nogil;
        // Both bounds matter: ids are signed, and a negative one is refused instead of counting
        // from the end as in numpy. With nr = 0 every id fails.
        bad = run_checked(k.data, k.dim(0), 1, &bad_id, [nr](int64_t id) { return id >= 0 && id < nr; }, call);
    }
    if (bad >= 0)
        throw py::value_error("ids: ids[" + std::to_string(bad) + "] = " + std::to_string(bad_id) + " is outside 0 .. " +
                              std::to_string(nr - 1) + " (rows has " + std::to_string(nr) + " rows)");
}

template <class E, class Single>
py::object exact_single(Single f, const py::handle& a, const py::handle& b) {
    const In<E> va = take<E>(a, "a", 1), vb = take<E>(b, "b", 1);
    // f receives a single length for both operands and cannot notice a shorter b, so the lengths
    // must be equal before the call.
    same(vb.dim(0), va.dim(0), "b", "length", "a's length");
    // Array dimensions are 64-bit and the library's length is 32-bit, hence the checked narrowing.
    const int32_t n = as_int32(va.dim(0), "a: length");
    return py::int_(f(va.data, 0, vb.data, 0, n));
}

// The integer kinds' matrix form: queries and rows share the type E, and out is either a new int64
// array or the caller's own.
template <class E, class Many>
py::object exact_many(Many f, const py::handle& queries, const py::handle& rows, const py::handle& out_arg) {
    const In<E> q = take<E>(queries, "queries", 2), r = take<E>(rows, "rows", 2);
    same(r.dim(1), q.dim(1), "rows", "dimension", "the queries' dimension");
    const int32_t length = as_int32(q.dim(1), "queries: dimension");
    const int64_t nq = q.dim(0), nr = r.dim(0);
    py::object out;
    int64_t* o = nullptr;
    if (out_arg.is_none()) {
        py::array_t<int64_t> fresh({nq, nr});
        // The pointer stays good after the move on the next line, which hands over the reference
        // to the array and leaves its buffer in place.
        o = fresh.mutable_data();
        out = std::move(fresh);
    } else {
        // A caller's array must have the shape {nq, nr}, since f writes that many values through
        // the bare pointer. Both inputs go along for the check against the output.
        o = take_output<int64_t>(out_arg, "out", {nq, nr}, {&q.array, &r.array});
        // A new reference to the caller's object, so the function returns the very array passed as
        // out.
        out = py::reinterpret_borrow<py::object>(out_arg);
    }
    // Declared last, so it is destroyed first: the GIL is back before q and r drop their
    // references. Returning out moves it and changes no reference count.
    py::gil_scoped_release nogil;
    // The rows are contiguous, so the length doubles as the stride of both inputs, and nr is the
    // stride of the output. With nq = 2 and nr = 3, the result of query 1 and row 2 is o[5].
    f(q.data, length, nq, r.data, length, nr, length, o, nr);
    return out;
}

template <class E, class Ids>
py::object exact_ids(Ids f, const py::handle& query, const py::handle& rows, const py::handle& ids) {
    const In<E> q = take<E>(query, "query", 1), r = take<E>(rows, "rows", 2);
    const In<int64_t> k = take<int64_t>(ids, "ids", 1);
    same(r.dim(1), q.dim(0), "rows", "dimension", "the query's length");
    const int32_t length = as_int32(q.dim(0), "query: length");
    // One result per id, in the order of ids; repeated ids give repeated results and empty ids an
    // empty array.
    py::array_t<int64_t> out(k.dim(0));
    int64_t* o = out.mutable_data();
    // first is the chunk's position in ids: first = 100 with n = 50 fills out[100] to out[149].
    // The callback must read chunk and not k.data, as only the copy was checked. If a later id is
    // refused, the exception discards the results written so far.
    over_checked_ids(k, r.dim(0), [&](const int64_t* chunk, int64_t first, int64_t n) {
        f(q.data, r.data, length, chunk, n, length, o + first);
    });
    return std::move(out);
}

// The bit count of rows of `bytes` bytes: all their bits by default.
int32_t bit_count(const py::handle& bits, int64_t bytes) {
    // Computed in 64 bits, so the multiplication cannot overflow before the range is checked.
    // Vectors of 16 bytes have 128 bits.
    const int64_t all = 8 * bytes;
    if (bits.is_none()) return as_int32(all, "bits");
    const auto n = bits.cast<int64_t>();
    // Zero is allowed, and so is a count that ends inside a byte: 3-byte vectors take 0 to 24, and
    // 25 is refused. A larger count would read past the vectors.
    if (n < 0 || n > all)
        throw py::value_error("bits: " + std::to_string(n) + " is outside 0 .. " + std::to_string(all) +
                              " (8 per byte of the vectors)");
    return static_cast<int32_t>(n);
}

py::object hamming(const py::handle& a, const py::handle& b, const py::handle& bits) {
    const In<uint8_t> va = take<uint8_t>(a, "a", 1), vb = take<uint8_t>(b, "b", 1);
    same(vb.dim(0), va.dim(0), "b", "length", "a's length");
    // Taken from a's length after the equality check, so the count is within b as well.
    const int32_t n = bit_count(bits, va.dim(0));
    return py::int_(require(functions().ostrel_hamming_b1, "ostrel_hamming_b1")(va.data, 0, vb.data, 0, n));
}

py::object hamming_many(const py::handle& queries, const py::handle& rows, const py::handle& bits,
                        const py::handle& out_arg) {
    const In<uint8_t> q = take<uint8_t>(queries, "queries", 2), r = take<uint8_t>(rows, "rows", 2);
    same(r.dim(1), q.dim(1), "rows", "bytes per vector", "the queries'");
    const int32_t n = bit_count(bits, q.dim(1));
    // The stride stays in bytes while n counts bits: 16-byte vectors compared on bits=100 still
    // lie 16 bytes apart.
    const int64_t nq = q.dim(0), nr = r.dim(0), stride = q.dim(1);
    // Fetched before any output is allocated and while the GIL is still held, so a failure here
    // raises an ordinary Python error.
    const auto f = require(functions().ostrel_hamming_b1_many, "ostrel_hamming_b1_many");
    py::object out;
    uint64_t* o = nullptr;
    if (out_arg.is_none()) {
        py::array_t<uint64_t> fresh({nq, nr});
        o = fresh.mutable_data();
        out = std::move(fresh);
    } else {
        o = take_output<uint64_t>(out_arg, "out", {nq, nr}, {&q.array, &r.array});
        out = py::reinterpret_borrow<py::object>(out_arg);
    }
    // From here to the return no Python object may be touched; the output pointer and both inputs
    // were settled above.
    py::gil_scoped_release nogil;
    f(q.data, stride, nq, r.data, stride, nr, n, o, nr);
    return out;
}

py::object hamming_ids(const py::handle& query, const py::handle& rows, const py::handle& ids, const py::handle& bits) {
    const In<uint8_t> q = take<uint8_t>(query, "query", 1), r = take<uint8_t>(rows, "rows", 2);
    const In<int64_t> k = take<int64_t>(ids, "ids", 1);
    same(r.dim(1), q.dim(0), "rows", "bytes per vector", "the query's");
    const int32_t n = bit_count(bits, q.dim(0));
    const auto f = require(functions().ostrel_hamming_b1_ids, "ostrel_hamming_b1_ids");
    py::array_t<uint64_t> out(k.dim(0));
    uint64_t* o = out.mutable_data();
    over_checked_ids(k, r.dim(0), [&](const int64_t* chunk, int64_t first, int64_t count) {
        // The third argument is the row size in bytes, and n after count is the number of bits
        // compared. count is named apart from n to keep the two from being mixed up.
        f(q.data, r.data, q.dim(0), chunk, count, n, o + first);
    });
    return std::move(out);
}

}  // namespace

// An explicit dtype wins without a look at the array; whether it really holds uint16 is checked
// later, in take_half. A uint16 array without dtype='bf16' is classed as float32.
Elements elements_of(const py::handle& array, const py::handle& dtype) {
    if (!dtype.is_none()) {
        // The argument is compared by its text, so even 'float16' or 'int8' is an error: those
        // kinds are recognised from the array itself.
        const std::string name = py::str(dtype);
        if (name != "bf16") throw py::value_error("dtype: expected None or 'bf16', got '" + name + "'");
        return Elements::kBF16;
    }
    if (has_dtype(array, float16_dtype())) return Elements::kF16;
    if (is<int8_t>(array)) return Elements::kI8;
    // Here uint8 means numbers from 0 to 255. Packed bits have the same dtype but go through the
    // hamming functions.
    if (is<uint8_t>(array)) return Elements::kU8;
    return Elements::kF32;  // float32, or the float32 path's TypeError
}

py::object typed_single(bool dot, Elements kind, const py::handle& a, const py::handle& b, int32_t width) {
    const Typed& t = typed(dot, kind);
    // The integer kinds return before width is used: their results are exact, and only the 16-bit
    // functions take a width.
    if (kind == Elements::kI8) return exact_single<int8_t>(need(functions().*t.i8), a, b);
    if (kind == Elements::kU8) return exact_single<uint8_t>(need(functions().*t.u8), a, b);
    // Here both operands are 16-bit patterns of the same kind, unlike the many and ids forms,
    // whose query side is float32.
    const In<uint16_t> va = take_half(kind, a, "a", 1), vb = take_half(kind, b, "b", 1);
    same(vb.dim(0), va.dim(0), "b", "length", "a's length");
    const int32_t n = as_int32(va.dim(0), "a: length");
    return py::float_(need(functions().*t.half)(width, va.data, 0, vb.data, 0, n));
}

py::object typed_many(bool dot, Elements kind, const py::handle& queries, const py::handle& rows, int32_t width,
                      const py::handle& out_arg) {
    const Typed& t = typed(dot, kind);
    if (kind == Elements::kI8) return exact_many<int8_t>(need(functions().*t.i8_many), queries, rows, out_arg);
    if (kind == Elements::kU8) return exact_many<uint8_t>(need(functions().*t.u8_many), queries, rows, out_arg);
    const In<float> q = take<float>(queries, "queries", 2);  // float32 queries against 16-bit rows
    const In<uint16_t> r = take_half(kind, rows, "rows", 2);
    same(r.dim(1), q.dim(1), "rows", "dimension", "the queries' dimension");
    const int32_t length = as_int32(q.dim(1), "queries: dimension");
    const int64_t nq = q.dim(0), nr = r.dim(0);
    // Resolved before the output is prepared, so a function that require refuses leaves the
    // caller's out untouched.
    const auto f = need(functions().*t.half_many);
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
    // Same layout as in exact_many, with the width in front: contiguous inputs with stride length,
    // and output row i starting at o + i * nr.
    f(width, q.data, length, nq, r.data, length, nr, length, o, nr);
    return out;
}

py::object typed_ids(bool dot, Elements kind, const py::handle& query, const py::handle& rows, const py::handle& ids,
                     int32_t width) {
    const Typed& t = typed(dot, kind);
    if (kind == Elements::kI8) return exact_ids<int8_t>(need(functions().*t.i8_ids), query, rows, ids);
    if (kind == Elements::kU8) return exact_ids<uint8_t>(need(functions().*t.u8_ids), query, rows, ids);
    const In<float> q = take<float>(query, "query", 1);
    const In<uint16_t> r = take_half(kind, rows, "rows", 2);
    const In<int64_t> k = take<int64_t>(ids, "ids", 1);
    same(r.dim(1), q.dim(0), "rows", "dimension", "the query's length");
    const int32_t length = as_int32(q.dim(0), "query: length");
    const auto f = need(functions().*t.half_ids);
    py::array_t<float> out(k.dim(0));
    float* o = out.mutable_data();
    // The lambda captures by reference, which is sound because over_checked_ids finishes with it
    // before returning, while q, r and out are still alive.
    over_checked_ids(k, r.dim(0), [&](const int64_t* chunk, int64_t first, int64_t n) {
        f(width, q.data, r.data, length, chunk, n, length, o + first);
    });
    return std::move(out);
}

void register_bits(py::module_& m) {
    using namespace py::literals;
    m.def("hamming", &hamming, "a"_a, "b"_a, "bits"_a = py::none(),
          R"(hamming(a, b, bits=None) -> int

The number of differing bits among the first `bits` bits (default: all, 8 per byte) of two packed bit
vectors (numpy.packbits order: bit k is bit 7 - k % 8 of byte k // 8): ostrel_hamming_b1.
a, b: 1-D uint8 arrays of the same length.)");
    // kw_only makes out a keyword-only argument: a fourth positional argument is a TypeError and
    // is never taken for the output array.
    m.def("hamming_many", &hamming_many, "queries"_a, "rows"_a, "bits"_a = py::none(), py::kw_only(),
          "out"_a = py::none(),
          R"(hamming_many(queries, rows, bits=None, *, out=None) -> numpy.ndarray (nq, nr) uint64

out[i, j] = hamming(queries[i], rows[j], bits), one ostrel_hamming_b1_many call. queries, rows: 2-D
uint8 with the same bytes per vector; out: None or a writable C-contiguous (nq, nr) uint64 array.)");
    m.def("hamming_ids", &hamming_ids, "query"_a, "rows"_a, "ids"_a, "bits"_a = py::none(),
          R"(hamming_ids(query, rows, ids, bits=None) -> numpy.ndarray (len(ids),) uint64

out[k] = hamming(query, rows[ids[k]], bits), one ostrel_hamming_b1_ids call.)");
}

}  // namespace ostrel_py
