// Argument checks: every array is used in place, so it must already be exactly what the C call reads.
// Wrong Python type or dtype -> TypeError; wrong rank, shape, layout or values -> ValueError; each
// message starts with the argument's name.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace ostrel_py {

namespace py = pybind11;

template <class T> struct DtypeName;
template <> struct DtypeName<float> { static constexpr const char* value = "float32"; };
template <> struct DtypeName<int8_t> { static constexpr const char* value = "int8"; };
template <> struct DtypeName<uint8_t> { static constexpr const char* value = "uint8"; };
template <> struct DtypeName<uint16_t> { static constexpr const char* value = "uint16"; };
template <> struct DtypeName<int64_t> { static constexpr const char* value = "int64"; };
template <> struct DtypeName<uint64_t> { static constexpr const char* value = "uint64"; };

std::string shape_text(const py::array& a);
std::string shape_text(std::initializer_list<int64_t> shape);
// What was passed instead of an array: "a NumPy scalar numpy.float32", "a list", "int".
std::string not_an_array(const py::handle& obj);
// An array's dtype, with its byte order when that is not the native one: "float64", "float32 (big-endian)".
std::string dtype_text(const py::array& a);

// A checked, borrowed view of a NumPy array: the caller's reference keeps the buffer alive while the
// GIL is released, since a NumPy array with more than one reference cannot be resized.
template <class T>
struct In {
    py::array array;
    const T* data;
    int64_t dim(int i) const { return static_cast<int64_t>(array.shape(i)); }
};

// The dtype an argument must have, as its messages name it: `numpy` is the NumPy dtype's name (the
// dtype checked, and the one the hints convert to), `shown` what the messages call it, `fix` how to
// convert to it (empty: x.astype(numpy.<numpy>)), `rule` an optional last clause saying why this dtype.
struct DtypeRule {
    const char* numpy;
    const char* shown;
    std::string fix;
    std::string rule;
};

// The NumPy dtype of this name, held for the process's life (never released: it may outlive the
// interpreter's teardown).
PyObject* numpy_dtype(const char* numpy_name);
bool has_dtype(const py::handle& obj, PyObject* dtype);

// A C-contiguous, native-byte-order array of T with `ndim` dimensions and the rule's dtype (T's own by
// default; another of T's size, such as float16 read as uint16_t bit patterns), or an exception. No
// alignment is needed: the kernels load with unaligned loads, and arrays that Dask or pickle rebuild
// from a byte stream often start at odd addresses.
template <class T>
In<T> take(const py::handle& obj, const char* name, int ndim,
           const DtypeRule& want = DtypeRule{DtypeName<T>::value, DtypeName<T>::value, {}, {}}) {
    const auto rule = [&want] { return want.rule.empty() ? std::string() : "; " + want.rule; };
    if (!py::isinstance<py::array>(obj))
        throw py::type_error(std::string(name) + ": expected a " + std::to_string(ndim) + "-D numpy.ndarray of " +
                             want.shown + ", got " + not_an_array(obj) + "; no conversion is made (" +
                             "numpy.ascontiguousarray(x, dtype=numpy." + want.numpy + ") makes one)" + rule());
    auto array = py::reinterpret_borrow<py::array>(obj);
    if (!has_dtype(array, numpy_dtype(want.numpy)))
        throw py::type_error(std::string(name) + ": expected dtype " + want.shown + " (native byte order), got " +
                             dtype_text(array) + "; no conversion is made (" +
                             (want.fix.empty() ? "x.astype(numpy." + std::string(want.numpy) + ") converts" : want.fix) +
                             ")" + rule());
    if (array.ndim() != ndim)
        throw py::value_error(std::string(name) + ": expected a " + std::to_string(ndim) + "-D array, got shape " +
                              shape_text(array));
    const int flags = py::detail::array_proxy(array.ptr())->flags;
    if ((flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) == 0)
        throw py::value_error(std::string(name) + ": must be C-contiguous (row-major, no strides); got a " +
                              ((flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_) != 0 ? "Fortran-ordered"
                                                                                           : "strided") +
                              " array of shape " + shape_text(array) + " (numpy.ascontiguousarray copies it)");
    return In<T>{array, static_cast<const T*>(array.data())};
}

// A caller-supplied output: a writable, C-contiguous array of T with exactly this shape, sharing no
// byte with any input (the C functions require outputs that overlap no input).
template <class T>
T* take_output(const py::handle& obj, const char* name, std::initializer_list<int64_t> shape,
               std::initializer_list<const py::array*> inputs) {
    In<T> out = take<T>(obj, name, static_cast<int>(shape.size()));
    int i = 0;
    for (int64_t want : shape) {
        if (out.dim(i) != want)
            throw py::value_error(std::string(name) + ": expected shape " + shape_text(shape) + ", got " +
                                  shape_text(out.array));
        ++i;
    }
    if (!out.array.writeable()) throw py::value_error(std::string(name) + ": the array is read-only");
    const auto* begin = static_cast<const char*>(out.array.data());
    const auto* end = begin + out.array.nbytes();
    for (const py::array* in : inputs) {
        const auto* in_begin = static_cast<const char*>(in->data());
        if (in_begin < end && begin < in_begin + in->nbytes())
            throw py::value_error(std::string(name) + ": shares memory with an input");
    }
    return static_cast<T*>(out.array.mutable_data());
}

// Runs body(chunk, first, rows) over `rows` rows of `row_width` values, a chunk at a time, each chunk
// first copied into a private buffer and checked there (ok(value)): the C call reads only values that
// were checked, whatever another thread writes into the caller's array meanwhile. The chunk stays in
// L1/L2 between the copy and the call, and the buffer is reused, so the copy costs well under a
// nanosecond per value. Returns the index of the first value that fails the check, which goes to
// *bad_value (the rows from its chunk on are not run), or -1. Called with the GIL released.
template <class T, class Ok, class Body>
int64_t run_checked(const T* values, int64_t rows, int64_t row_width, T* bad_value, Ok ok, Body body) {
    constexpr int64_t kChunkBytes = 32 * 1024;
    const int64_t width = std::max<int64_t>(1, row_width);
    const int64_t chunk_rows = std::max<int64_t>(1, kChunkBytes / static_cast<int64_t>(sizeof(T)) / width);
    std::vector<T> chunk(static_cast<size_t>(std::min(rows, chunk_rows) * row_width));
    for (int64_t first = 0; first < rows; first += chunk_rows) {
        const int64_t n = std::min(chunk_rows, rows - first), count = n * row_width;
        std::memcpy(chunk.data(), values + first * row_width, static_cast<size_t>(count) * sizeof(T));
        for (int64_t i = 0; i < count; ++i)
            if (!ok(chunk[static_cast<size_t>(i)])) {
                *bad_value = chunk[static_cast<size_t>(i)];
                return first * row_width + i;
            }
        body(chunk.data(), first, n);
    }
    return -1;
}

// A count or length that the C interface takes as int32_t.
inline int32_t as_int32(int64_t v, const char* what) {
    if (v > std::numeric_limits<int32_t>::max())
        throw py::value_error(std::string(what) + " " + std::to_string(v) + " exceeds the C interface's int32 range");
    return static_cast<int32_t>(v);
}

inline void same(int64_t got, int64_t want, const char* name, const char* what, const char* other) {
    if (got != want)
        throw py::value_error(std::string(name) + ": " + what + " " + std::to_string(got) + " differs from " + other +
                              " (" + std::to_string(want) + ")");
}

// The C functions take float; a Python float is rounded to the nearest float32.
inline float to_f32(double v) { return static_cast<float>(v); }

}  // namespace ostrel_py
