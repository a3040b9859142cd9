/*
 * Declares the registration functions that module initialisation calls on its single module
 * object, before rebinding the module's functions so they can be pickled.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel_py {
void register_dense(pybind11::module_& m);
void register_hamming(pybind11::module_& m);
void register_pq(pybind11::module_& m);
void register_host_layout(pybind11::module_& m);
void register_indexes(pybind11::module_& m);
void register_ivf(pybind11::module_& m);
void register_hnsw(pybind11::module_& m);
void register_c_signatures(pybind11::module_& m);
}  // namespace ostrel_py
