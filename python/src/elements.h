// The element types dot, l2sq and their many forms take besides float32 (elements.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace ostrel_py {

namespace py = pybind11;

enum class Elements { kF32, kF16, kBF16, kI8, kU8 };

// The kind of an array: its dtype (float16, int8, uint8; anything else is taken as float32, whose check
// names the problem), or bf16 when dtype is 'bf16' (a uint16 array of bfloat16 patterns).
Elements elements_of(const py::handle& array, const py::handle& dtype);

// The f16 / bf16 / i8 / u8 forms of dot (dot = true) and l2sq: a float for f16 / bf16 (float32 arrays
// of outputs), an int for i8 / u8 (int64 arrays). The many and ids forms take float32 queries against
// f16 / bf16 rows, and queries of the rows' type for i8 / u8.
py::object typed_single(bool dot, Elements kind, const py::handle& a, const py::handle& b, int32_t width);
py::object typed_many(bool dot, Elements kind, const py::handle& queries, const py::handle& rows, int32_t width,
                      const py::handle& out);
py::object typed_ids(bool dot, Elements kind, const py::handle& query, const py::handle& rows, const py::handle& ids,
                     int32_t width);

}  // namespace ostrel_py
