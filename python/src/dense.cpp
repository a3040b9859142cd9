// dot, l2sq and their many-per-call forms over float32, f16, bf16, i8 and u8 vectors: each result is
// the bits of the ext library's function for the type (ostrel_dot_product_f32 / ostrel_euclidean_f32 at
// the preferred width given, the f16 / bf16 ones on the exactly widened operands, the i8 / u8 ones'
// exact sums), whichever ext path runs it.
#include "arrays.h"
#include "fast_call.h"
#include "library.h"
#include "module.h"
#include "score_calls.h"
#include "typed.h"

namespace ostrel_py {
namespace {

// The element types of the dense functions, one row each:
//   X(suffix, type, numpy, keyword, Row, Query, Result)
//   suffix   its C functions are ostrel_{dot_product,euclidean}_<suffix>, _many and _ids (library.h's
//            table of src/ext/functions.def)
//   type     its name in the module's messages (and _dense_types)
//   numpy    the NumPy dtype of its arrays
//   keyword  the dtype= value that selects it; nullptr: its arrays' own dtype does (a uint16 array is
//            bf16 patterns only when the caller says so)
//   Row, Query, Result: the C element of the vectors and rows, of the many forms' queries, the score
#define OSTREL_PY_DENSE_TYPES(X)                                   \
    X(f32, "float32", "float32", nullptr, float, float, float)     \
    X(f16, "float16", "float16", nullptr, uint16_t, float, float)  \
    X(bf16, "bf16", "uint16", "bf16", uint16_t, float, float)      \
    X(i8, "int8", "int8", nullptr, int8_t, int8_t, int64_t)        \
    X(u8, "uint8", "uint8", nullptr, uint8_t, uint8_t, int64_t)

enum class Element {
#define OSTREL_PY_ENUM(suffix, ...) suffix,
    OSTREL_PY_DENSE_TYPES(OSTREL_PY_ENUM)
#undef OSTREL_PY_ENUM
};

struct ElementType {
    const char* type;
    const char* numpy;
    const char* keyword;
    const char* query_numpy;  // the queries' dtype in the many forms
};

template <class T>
constexpr const char* numpy_name_of = DtypeName<T>::value;

constexpr ElementType kElementTypes[] = {
#define OSTREL_PY_ROW(suffix, type, numpy, keyword, Row, Query, Result) {type, numpy, keyword, numpy_name_of<Query>},
    OSTREL_PY_DENSE_TYPES(OSTREL_PY_ROW)
#undef OSTREL_PY_ROW
};

const ElementType& type_of(Element e) { return kElementTypes[static_cast<int>(e)]; }

// "float32, float16, int8 or uint8": the types its arrays' dtype selects, from the list.
std::string plain_dtypes() {
    std::vector<const char*> plain;
    for (const ElementType& t : kElementTypes)
        if (t.keyword == nullptr) plain.push_back(t.numpy);
    std::string s;
    for (size_t i = 0; i < plain.size(); ++i) s += std::string(i == 0 ? "" : i + 1 == plain.size() ? " or " : ", ") + plain[i];
    return s;
}

// "float32, float16, int8 or uint8 (native byte order), or uint16 with dtype='bf16'".
std::string accepted_dtypes() {
    std::string s = plain_dtypes() + " (native byte order)";
    for (const ElementType& t : kElementTypes)
        if (t.keyword != nullptr) s += std::string(", or ") + t.numpy + " with dtype='" + t.keyword + "'";
    return s;
}

std::string keywords() {
    std::string s = "None";
    for (const ElementType& t : kElementTypes)
        if (t.keyword != nullptr) s += std::string(" or '") + t.keyword + "'";
    return s;
}

// The element type of a call: the one dtype= names, else the one of `vectors`' dtype (a non-array
// gets float32's, whose check then names it).
Element element_of(const py::handle& vectors, const char* name, const py::handle& dtype) {
    if (dtype.ptr() != nullptr && !dtype.is_none()) {
        if (!PyUnicode_Check(dtype.ptr()))
            throw py::type_error("dtype: expected " + keywords() + ", got an object of type " +
                                 std::string(Py_TYPE(dtype.ptr())->tp_name));
        const std::string given = py::str(dtype);
        for (size_t i = 0; i < std::size(kElementTypes); ++i)
            if (kElementTypes[i].keyword != nullptr && given == kElementTypes[i].keyword) return static_cast<Element>(i);
        throw py::value_error("dtype: expected " + keywords() + ", got '" + given + "' (the arrays of " +
                              plain_dtypes() + " need none: their dtype says it)");
    }
    if (!py::isinstance<py::array>(vectors)) return Element::f32;
    // Native arrays of these dtypes share NumPy's one descriptor per type, so the pointer comparisons
    // decide most calls; PyArray_EquivTypes (tens of nanoseconds per type) only the others.
    PyObject* have = py::detail::array_proxy(vectors.ptr())->descr;
    for (size_t i = 0; i < std::size(kElementTypes); ++i)
        if (kElementTypes[i].keyword == nullptr && have == numpy_dtype(kElementTypes[i].numpy))
            return static_cast<Element>(i);
    for (size_t i = 0; i < std::size(kElementTypes); ++i)
        if (kElementTypes[i].keyword == nullptr && has_dtype(vectors, numpy_dtype(kElementTypes[i].numpy)))
            return static_cast<Element>(i);
    throw py::type_error(std::string(name) + ": expected dtype " + accepted_dtypes() + ", got " +
                         dtype_text(py::reinterpret_borrow<py::array>(vectors)) +
                         "; no conversion is made (x.astype(numpy.float32) converts)");
}

OperandRules make_rules(Element e) {
    const ElementType& t = type_of(e);
    DtypeRule vectors{t.numpy, t.numpy, {}, {}};
    if (t.keyword != nullptr) {  // bit patterns of another type: say so, and how to make them
        vectors.rule = std::string("dtype='") + t.keyword + "' reads " + t.numpy + " arrays as " + t.type +
                       " bit patterns";
        if (e == Element::bf16)
            vectors.fix = "(x.astype(numpy.float32).view(numpy.uint32) >> 16).astype(numpy.uint16) truncates to bf16";
    }
    DtypeRule second = vectors;
    second.rule = std::string("b must have a's dtype (") + t.type + ")";
    DtypeRule queries{t.query_numpy, t.query_numpy, {}, std::string(t.type) + " rows take " + t.query_numpy + " queries"};
    return {vectors, second, queries};
}

// Built once per type (with the GIL held), so that a call builds no message text unless it fails.
const OperandRules& rules_of(Element e) {
    static const std::vector<OperandRules> rules = [] {
        std::vector<OperandRules> all;
        for (size_t i = 0; i < std::size(kElementTypes); ++i) all.push_back(make_rules(static_cast<Element>(i)));
        return all;
    }();
    return rules[static_cast<size_t>(e)];
}

// Runs body(kernels) with the family's C functions over element type e.
template <class Body>
py::object with_kernels(bool dot, Element e, Body&& body) {
#define OSTREL_PY_KERNELS(op, suffix, Row, Query, Result)                                                        \
    kernels<Row, Query, Result>("ostrel_" #op "_" #suffix, functions().ostrel_##op##_##suffix,                   \
                                "ostrel_" #op "_" #suffix "_many", functions().ostrel_##op##_##suffix##_many,    \
                                "ostrel_" #op "_" #suffix "_ids", functions().ostrel_##op##_##suffix##_ids)
#define OSTREL_PY_CASE(suffix, type, numpy, keyword, Row, Query, Result)                         \
    case Element::suffix:                                                                        \
        return dot ? body(OSTREL_PY_KERNELS(dot_product, suffix, Row, Query, Result))           \
                   : body(OSTREL_PY_KERNELS(euclidean, suffix, Row, Query, Result));
    switch (e) { OSTREL_PY_DENSE_TYPES(OSTREL_PY_CASE) }
#undef OSTREL_PY_CASE
#undef OSTREL_PY_KERNELS
    throw std::logic_error("with_kernels: an element type without a row");
}

[[noreturn]] void refuse_width(const std::string& given) {
    throw py::value_error("width: the preferred width is 256 or 512, got " + given);
}

int32_t preferred_width(int32_t width) {
    if (width != 256 && width != 512) refuse_width(std::to_string(width));
    return width;
}

int32_t elements_length(int64_t n, const char* what) { return as_int32(n, what); }

struct Family {
    const char* module_name;  // the module's function; _many and _ids are its many-per-call forms
    bool dot;                 // ostrel_dot_product_*, else ostrel_euclidean_*
};

constexpr Family kDot{"dot", true};
constexpr Family kL2sq{"l2sq", false};

// Every family the module defines: the tests read it as _dense_families (module name -> the float32
// C single call).
constexpr const Family* kFamilies[] = {&kDot, &kL2sq};

py::object single(const Family& family, const py::handle& a, const py::handle& b, int32_t width,
                  const py::handle& dtype) {
    const int32_t w = preferred_width(width);
    const Element e = element_of(a, "a", dtype);
    return with_kernels(family.dot, e, [&](const auto& k) { return score_single(k, rules_of(e), a, b, w, elements_length); });
}

// dot / l2sq as fast calls: two 1-D float32 C-contiguous arrays of one length below the GIL threshold,
// a valid width and no dtype go straight to the C call; anything else takes single(), which picks the
// element type and raises the module's errors (or releases the GIL for a long score).
constexpr FastSignature<4> kDotSignature{"dot", {"a", "b", "width", "dtype"}, 2, 3};
constexpr FastSignature<4> kL2sqSignature{"l2sq", {"a", "b", "width", "dtype"}, 2, 3};

bool plain_vector(PyObject* o) {
    static PyObject* const f32 = py::dtype::of<float>().release().ptr();  // lives as long as NumPy
    const auto& api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(o)) return false;
    const auto* p = py::detail::array_proxy(o);
    return p->nd == 1 && (p->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0 &&
           (p->descr == f32 || api.PyArray_EquivTypes_(p->descr, f32));
}

template <const Family& family, const FastSignature<4>& sig>
PyObject* single_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 4> slot;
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
        const auto f = family.dot ? functions().ostrel_dot_product_f32 : functions().ostrel_euclidean_f32;
        if (slot[3] == nullptr && f != nullptr && plain_vector(slot[0]) && plain_vector(slot[1])) {
            const auto* a = py::detail::array_proxy(slot[0]);
            const auto* b = py::detail::array_proxy(slot[1]);
            const Py_intptr_t n = a->dimensions[0];
            if (b->dimensions[0] == n && n < kReleaseGilFromLength)
                return PyFloat_FromDouble(f(width, reinterpret_cast<const float*>(a->data), 0,
                                            reinterpret_cast<const float*>(b->data), 0, static_cast<int32_t>(n)));
        }
        return single(family, slot[0], slot[1], width, py::handle(slot[3])).release().ptr();
    });
}

py::object many(const Family& family, const py::handle& queries, const py::handle& rows, int32_t width,
                const py::handle& out_arg, const py::handle& dtype) {
    const int32_t w = preferred_width(width);
    const Element e = element_of(rows, "rows", dtype);
    return with_kernels(family.dot, e, [&](const auto& k) {
        return score_many(k, rules_of(e), queries, rows, w, out_arg, elements_length);
    });
}

py::object by_ids(const Family& family, const py::handle& query, const py::handle& rows, const py::handle& ids,
                  int32_t width, const py::handle& dtype) {
    const int32_t w = preferred_width(width);
    const Element e = element_of(rows, "rows", dtype);
    return with_kernels(family.dot, e, [&](const auto& k) {
        return score_ids(k, rules_of(e), query, rows, ids, w, elements_length);
    });
}

}  // namespace

// The parameter sections that dot's and l2sq's docstrings share.
#define OSTREL_PY_SINGLE_SECTIONS                                                                   \
    "\n\nParameters\n----------\n"                                                                  \
    "a, b : numpy.ndarray of float32, float16, int8 or uint8 (uint16 with dtype='bf16'), shape (n,)\n" \
    "    C-contiguous, the same length and dtype.\n"                                                 \
    "width : int\n"                                                                                 \
    "    The preferred width, 256 or 512 (no effect on the exact int8 / uint8 sums).\n"              \
    "dtype : {None, 'bf16'}\n"                                                                      \
    "    'bf16': a and b are uint16 arrays of bfloat16 bit patterns.\n\n"                             \
    "Returns\n-------\nfloat or int\n"                                                              \
    "    The float32 result as a Python float (exactly the same value); for int8 / uint8 the exact\n" \
    "    int64 sum as a Python int."

// The parameter sections of dot_many's and dot_ids' docstrings that l2sq_many and l2sq_ids share.
#define OSTREL_PY_ROW_TYPES                                                                         \
    "rows : numpy.ndarray, shape (nr, d)\n"                                                          \
    "    C-contiguous: float32, float16, uint16 bfloat16 patterns (with dtype='bf16'), int8 or uint8.\n"
#define OSTREL_PY_TYPED_CALLS(op)                                                                    \
    "Rows of float16 or bf16 take float32 queries (ostrel_" op "_f16 / _bf16 forms: the float32\n"  \
    "function on the exactly widened rows, float32 scores); int8 / uint8 rows take queries of their\n" \
    "own type (ostrel_" op "_i8 / _u8 forms: exact int64 scores)."

DtypeRule dense_vector_rule(const char* suffix) {
    const std::string want = suffix;
    const Element e = want == "f16" ? Element::f16 : want == "bf16" ? Element::bf16 : want == "i8" ? Element::i8 : Element::u8;
    return make_rules(e).vectors;
}

void register_dense(py::module_& m) {
    using namespace py::literals;
    static PyMethodDef dot_def{"dot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(single_fast<kDot, kDotSignature>)),
                               METH_FASTCALL | METH_KEYWORDS,
                               R"(dot(a: numpy.ndarray[numpy.float32 | numpy.float16 | numpy.uint16 | numpy.int8 | numpy.uint8], b: numpy.ndarray[numpy.float32 | numpy.float16 | numpy.uint16 | numpy.int8 | numpy.uint8], width: int = 512, *, dtype: Optional[str] = None) -> Union[float, int]

The bits of ostrel_dot_product_f32(width, a, 0, b, 0, len(a)), i.e. of the core's
dot_product_f32: length 2 -> the 64 order, <= 7 -> 128, width 512 and >= 16 -> 512, else 256.
float16 / bf16 operands: ostrel_dot_product_f16 / _bf16, the same bits as the float32 call on the
exactly widened operands; int8 / uint8: ostrel_dot_product_i8 / _u8, the exact sum.)" OSTREL_PY_SINGLE_SECTIONS};
    static PyMethodDef l2sq_def{"l2sq", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(single_fast<kL2sq, kL2sqSignature>)),
                                METH_FASTCALL | METH_KEYWORDS,
                                R"(l2sq(a: numpy.ndarray[numpy.float32 | numpy.float16 | numpy.uint16 | numpy.int8 | numpy.uint8], b: numpy.ndarray[numpy.float32 | numpy.float16 | numpy.uint16 | numpy.int8 | numpy.uint8], width: int = 512, *, dtype: Optional[str] = None) -> Union[float, int]

The squared Euclidean distance (smaller is nearer): the bits of
ostrel_euclidean_f32(width, a, 0, b, 0, len(a)), i.e. of the core's euclidean_f32; float16 / bf16 /
int8 / uint8 operands as for dot(), through ostrel_euclidean_f16 / _bf16 / _i8 / _u8.)" OSTREL_PY_SINGLE_SECTIONS};
    add_fast_function(m, &dot_def);
    add_fast_function(m, &l2sq_def);
    m.def("dot_many",
          [](ArrayArg<DenseQueries> q, ArrayArg<DenseVectors> r, int32_t width, OptionalArrayArg<DenseScores> out,
             ElementTypeName dtype) { return ArrayResult<DenseScores>{many(kDot, q, r, width, out, dtype.value)}; },
          "queries"_a, "rows"_a, "width"_a = 512, py::kw_only(), "out"_a = py::none(), "dtype"_a = py::none(),
          R"(Every query's dot product with every row (larger is nearer), by one call of
ostrel_dot_product_f32_many: out[i, j] has the bits of dot(queries[i], rows[j], width).
)" OSTREL_PY_TYPED_CALLS("dot_product") R"(

Parameters
----------
queries : numpy.ndarray, shape (nq, d)
    C-contiguous: float32 (for float32, float16 and bf16 rows), or the rows' int8 / uint8.
)" OSTREL_PY_ROW_TYPES R"(width : int
    The preferred width, 256 or 512.
out : numpy.ndarray of float32 (int64 for int8 / uint8), shape (nq, nr), optional
    Writable, C-contiguous, sharing no memory with queries or rows: written and returned (no
    allocation per call). None: a new array.
dtype : {None, 'bf16'}
    'bf16': rows is a uint16 array of bfloat16 bit patterns.

Returns
-------
numpy.ndarray of float32 (int64 for int8 / uint8), shape (nq, nr))");
    m.def("l2sq_many",
          [](ArrayArg<DenseQueries> q, ArrayArg<DenseVectors> r, int32_t width, OptionalArrayArg<DenseScores> out,
             ElementTypeName dtype) { return ArrayResult<DenseScores>{many(kL2sq, q, r, width, out, dtype.value)}; },
          "queries"_a, "rows"_a, "width"_a = 512, py::kw_only(), "out"_a = py::none(), "dtype"_a = py::none(),
          R"(Every query's squared Euclidean distance to every row (smaller is nearer), by one call
of ostrel_euclidean_f32_many: out[i, j] has the bits of l2sq(queries[i], rows[j], width).
)" OSTREL_PY_TYPED_CALLS("euclidean") R"(

Parameters
----------
queries, rows, width, out, dtype
    As for dot_many().

Returns
-------
numpy.ndarray of float32 (int64 for int8 / uint8), shape (nq, nr))");
    m.def("dot_ids",
          [](ArrayArg<DenseQueries> q, ArrayArg<DenseVectors> r, ArrayArg<int64_t> ids, int32_t width,
             ElementTypeName dtype) { return ArrayResult<DenseScores>{by_ids(kDot, q, r, ids, width, dtype.value)}; },
          "query"_a, "rows"_a, "ids"_a, "width"_a = 512, py::kw_only(), "dtype"_a = py::none(),
          R"(Dot products of one query with the rows picked by id (reranking), by one call of
ostrel_dot_product_f32_ids: out[k] has the bits of dot(query, rows[ids[k]], width).
)" OSTREL_PY_TYPED_CALLS("dot_product") R"(

Parameters
----------
query : numpy.ndarray, shape (d,)
    float32 (for float32, float16 and bf16 rows), or the rows' int8 / uint8.
)" OSTREL_PY_ROW_TYPES R"(ids : numpy.ndarray of int64, shape (n,)
    Each in 0 .. nr - 1, any order, repeats allowed.
width : int
    The preferred width, 256 or 512.
dtype : {None, 'bf16'}
    'bf16': rows is a uint16 array of bfloat16 bit patterns.

Returns
-------
numpy.ndarray of float32 (int64 for int8 / uint8), shape (n,))");
    m.def("l2sq_ids",
          [](ArrayArg<DenseQueries> q, ArrayArg<DenseVectors> r, ArrayArg<int64_t> ids, int32_t width,
             ElementTypeName dtype) { return ArrayResult<DenseScores>{by_ids(kL2sq, q, r, ids, width, dtype.value)}; },
          "query"_a, "rows"_a, "ids"_a, "width"_a = 512, py::kw_only(), "dtype"_a = py::none(),
          R"(Squared distances of one query to the rows picked by id (smaller is nearer), by one
call of ostrel_euclidean_f32_ids: out[k] has the bits of l2sq(query, rows[ids[k]], width).
)" OSTREL_PY_TYPED_CALLS("euclidean") R"(

Parameters
----------
query, rows, ids, width, dtype
    As for dot_ids().

Returns
-------
numpy.ndarray of float32 (int64 for int8 / uint8), shape (n,))");
    py::dict families;
    for (const Family* family : kFamilies)
        families[family->module_name] = std::string("ostrel_") + (family->dot ? "dot_product" : "euclidean") + "_f32";
    m.attr("_dense_families") = families;
    // The element types (module name -> C suffix), for the tests to cover every one.
    py::dict types;
#define OSTREL_PY_TYPE_ENTRY(suffix, type, ...) types[type] = #suffix;
    OSTREL_PY_DENSE_TYPES(OSTREL_PY_TYPE_ENTRY)
#undef OSTREL_PY_TYPE_ENTRY
    m.attr("_dense_types") = types;
}

}  // namespace ostrel_py
