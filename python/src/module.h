#pragma once

#include <pybind11/pybind11.h>

#include "arrays.h"

namespace ostrel_py {
// The dtype rule of the dense functions' vectors of one element type ("f16", "bf16", "i8", "u8"), and
// of the Hamming functions' packed bits: the checks and messages FlatIndex reuses for its rows.
DtypeRule dense_vector_rule(const char* suffix);
DtypeRule packed_bits_rule();
void register_dense(pybind11::module_& m);
void register_hamming(pybind11::module_& m);
void register_pq(pybind11::module_& m);
void register_host_layout(pybind11::module_& m);
void register_indexes(pybind11::module_& m);
void register_ivf(pybind11::module_& m);
void register_hnsw(pybind11::module_& m);
void register_c_signatures(pybind11::module_& m);
}  // namespace ostrel_py
