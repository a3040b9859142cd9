/*
 * Turns the Python arguments of the index classes into checked C++ values, raising a Python
 * exception that names the argument when one does not fit. The array converters check type, then
 * shape, and return vectors that own their data, so a caller can drop the GIL and start the index
 * work once they return. They read Python objects and may set the Python error state, so they have
 * to run while the GIL is held. float32 rows go through matrix_of, which takes any strides; the
 * other element types share typed_array and keep their stored bit patterns.
 */
#include "index_binding.h"

#include <cstring>
#include <stdexcept>

#include "memory_plan.h"
#include "module.h"

namespace ostrel_py {

using ostrel_search::Matrix;
using ostrel_search::Metric;

// Bounds an explicit thread count; the None case returns the CPU count without passing this limit.
constexpr int kMaxThreads = 1024;

Metric metric_of(const std::string& name) {
    Metric m;
    if (!ostrel_search::parse_metric(name, &m))
        throw py::value_error("metric: expected " + ostrel_search::metric_choices(", ", " or ") + ", got '" + name +
                              "'");
    return m;
}

// None is resolved to a number here, so the handle stores a plain count and later changes to the
// CPU set do not alter it.
int threads_of(const ThreadCount& arg) {
    const py::handle threads = arg.value;
    if (threads.is_none()) return ostrel_search::available_cpus();
    // Python's bool is a subclass of int, so without the second test True would be taken as 1
    // thread.
    if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads))
        throw py::type_error("threads: expected an int or None, got " +
                             std::string(py::str(py::type::handle_of(threads).attr("__name__"))));
    // Read as long long so that the range test sees the value before it is narrowed to int.
    const long long n = threads.cast<long long>();
    if (n < 1 || n > kMaxThreads)
        throw py::value_error("threads: expected 1 to " + std::to_string(kMaxThreads) + " (or None for every CPU), got " +
                              std::to_string(n));
    return static_cast<int>(n);
}

// The size comes as a double so that callers can multiply large counts without integer overflow. A
// request equal to the available memory passes.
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

Matrix matrix_of(const ArrayArg<float>& arg, const char* name, int32_t dim) {
    const py::handle obj = arg.value;
    if (!py::isinstance<py::array>(obj))
        throw py::type_error(std::string(name) + ": expected a numpy.ndarray of float32, got " +
                             std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    auto array = py::reinterpret_borrow<py::array>(obj);
    // The identity test is the quick path; equal() also accepts a distinct but equivalent dtype
    // object. A byte-swapped float32 is not equal and is refused.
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
    // Comes before resize so that an oversized copy ends in a MemoryError: 1,000,000 rows of dim
    // 128 count as 512,000,000 bytes.
    check_memory(4.0 * static_cast<double>(m.rows) * dim, std::string(name) + ": a copy of " + shape_text(array));
    m.dim = dim;
    // Both factors are widened first, since the product can pass int32: 70,000 rows of dim 65,536
    // are 4,587,520,000 values.
    m.data.resize(static_cast<size_t>(m.rows) * static_cast<size_t>(dim));
    // memcpy needs the rows packed one after another. A strided or transposed input becomes a
    // packed temporary here, while a C-contiguous one is used as it is.
    const auto contiguous = py::array_t<float, py::array::c_style>::ensure(array);
    if (!contiguous) throw py::error_already_set();
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!m.data.empty()) std::memcpy(m.data.data(), contiguous.data(), m.data.size() * sizeof(float));
    return m;
}

// Accepts type names as str, not NumPy dtype objects; None gives f32 without asking `allowed`.
ostrel_search::ElementType index_dtype_of(const py::handle& dtype, bool (*allowed)(ostrel_search::ElementType)) {
    std::vector<ostrel_search::ElementType> types;
    for (const ostrel_search::ElementType t : ostrel_search::element_types())
        if (allowed == nullptr || allowed(t)) types.push_back(t);
    // For f32, f16 and bf16 this builds "None, 'f32', 'f16' or 'bf16'", so the messages follow the
    // filter.
    std::string choices = "None";
    for (size_t i = 0; i < types.size(); ++i)
        choices += std::string(i + 1 == types.size() ? " or '" : ", '") + ostrel_search::element_type_name(types[i]) + "'";
    if (dtype.is_none()) return ostrel_search::ElementType::f32;
    if (!PyUnicode_Check(dtype.ptr()))
        throw py::type_error("dtype: expected " + choices + ", got an object of type " + Py_TYPE(dtype.ptr())->tp_name);
    const std::string given = py::str(dtype);
    ostrel_search::ElementType type;
    // A known name that `allowed` rejects falls through to the same ValueError as an unknown one.
    if (ostrel_search::parse_element_type(given, &type) && (allowed == nullptr || allowed(type))) return type;
    throw py::value_error("dtype: expected " + choices + ", got '" + given + "'");
}

namespace {

// The checked 2-D array of rows of `type`, `width` columns of T; its row count in *rows.
template <class T>
In<T> typed_array(const py::handle& obj, const char* name, ostrel_search::ElementType type, int64_t width,
                  int64_t* rows) {
    // b1 and u8 both arrive as uint8, so the element type, not T, picks the rule and the message.
    // For b1 `width` counts packed bytes, not dimensions.
    const bool bits = type == ostrel_search::ElementType::b1;
    In<T> a = take<T>(obj, name, 2, bits ? packed_bits_rule() : dense_vector_rule(ostrel_search::element_type_name(type)));
    if (a.dim(1) != width)
        throw py::value_error(std::string(name) + ": expected shape (n, " + std::to_string(width) + ")" +
                              (bits ? " (dim bits packed into (dim + 7) // 8 bytes)" : "") + ", got " + shape_text(a.array));
    *rows = a.dim(0);
    return a;
}

// Copies as raw bytes so that one return type serves all the typed rows: 3 rows of f16 with dim 4
// give 24 bytes.
template <class T>
std::vector<uint8_t> typed_copy(const py::handle& obj, const char* name, ostrel_search::ElementType type, int64_t width,
                                int64_t* rows) {
    const In<T> a = typed_array<T>(obj, name, type, width, rows);
    const auto* p = reinterpret_cast<const uint8_t*>(a.data);
    return std::vector<uint8_t>(p, p + a.array.nbytes());
}

}  // namespace

// The half types are read as uint16 patterns without conversion. For b1 the expected width is the
// packed size, so dim 12 needs 2 columns. f32 leaves the switch and throws, because its rows
// belong in a Matrix.
std::vector<uint8_t> typed_rows_of(const py::handle& obj, const char* name, ostrel_search::ElementType type, int32_t dim,
                                   int64_t* rows) {
    switch (type) {
        case ostrel_search::ElementType::f16:
        case ostrel_search::ElementType::bf16:
            return typed_copy<uint16_t>(obj, name, type, dim, rows);
        case ostrel_search::ElementType::i8:
            return typed_copy<int8_t>(obj, name, type, dim, rows);
        case ostrel_search::ElementType::u8:
            return typed_copy<uint8_t>(obj, name, type, dim, rows);
        case ostrel_search::ElementType::b1:
            return typed_copy<uint8_t>(obj, name, type, ostrel_search::bytes_per_vector(type, dim), rows);
        case ostrel_search::ElementType::f32:
            break;
    }
    throw std::logic_error("typed_rows_of: float32 rows are matrix_of's");
}

std::vector<uint16_t> half_rows_of(const py::handle& obj, const char* name, ostrel_search::ElementType type,
                                   int32_t dim, int64_t* rows) {
    if (!ostrel_search::is_half(type)) throw std::logic_error("half_rows_of: f16 or bf16 rows");
    const In<uint16_t> a = typed_array<uint16_t>(obj, name, type, dim, rows);
    // size() counts elements, as the pointer is typed here, where typed_copy uses nbytes() on a
    // byte pointer.
    return std::vector<uint16_t>(a.data, a.data + a.array.size());
}

int32_t k_of(int64_t k) {
    if (k < 1) throw py::value_error("k: expected at least 1, got " + std::to_string(k));
    return as_int32(k, "k");
}

std::string path_of(const PathArgument& arg) {
    // os.fspath raises TypeError for objects that are not paths but lets bytes through, which is
    // why the result is still tested for str.
    const py::object path = py::module_::import("os").attr("fspath")(arg.value);
    if (!py::isinstance<py::str>(path))
        throw py::type_error("path: expected str or os.PathLike[str], got " +
                             std::string(py::str(py::type::handle_of(path).attr("__name__"))));
    return path.cast<std::string>();
}

}  // namespace ostrel_py
