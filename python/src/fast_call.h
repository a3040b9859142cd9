// Module functions as plain CPython fast calls (METH_FASTCALL | METH_KEYWORDS), for the calls whose
// work is shorter than pybind11's dispatcher (about 150 ns: argument loaders, keyword defaults, the
// overload walk). The function gets its arguments as borrowed references by parameter, with Python's
// own TypeErrors for a missing, repeated, unknown or extra argument; an exception it throws reaches
// Python as pybind11 would translate it.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstring>
#include <string>

namespace ostrel_py {

// Parameters by name, in order; the first `required` must be given, and only the first `positional`
// may be given by position (the rest are keyword-only).
template <size_t N>
struct FastSignature {
    const char* function;
    std::array<const char*, N> names;
    size_t required;
    size_t positional;
};

// Fills slots[i] with parameter i (or nullptr when not given); false with a TypeError set otherwise.
template <size_t N>
bool parse_fast_arguments(const FastSignature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          std::array<PyObject*, N>& slots) {
    slots.fill(nullptr);
    if (nargs > static_cast<Py_ssize_t>(sig.positional)) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional arguments (%zd given)", sig.function,
                     static_cast<int>(sig.positional), nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<size_t>(i)] = args[i];
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        size_t i = 0;
        while (i < N && PyUnicode_CompareWithASCIIString(name, sig.names[i]) != 0) ++i;
        if (i == N) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function, name);
            return false;
        }
        if (slots[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function, sig.names[i]);
            return false;
        }
        slots[i] = args[nargs + k];
    }
    for (size_t i = 0; i < sig.required; ++i)
        if (slots[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", sig.function, sig.names[i],
                         static_cast<int>(i + 1));
            return false;
        }
    return true;
}

// Runs body() and returns its new reference; a C++ exception becomes the Python exception pybind11
// would raise for it, and nullptr.
template <class Body>
PyObject* fast_call_guard(Body&& body) noexcept {
    try {
        return body();
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (const pybind11::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Sets the module's attribute def->ml_name to `def` (static storage: CPython keeps the pointer) as a
// builtin function whose __self__ is the module, so that it pickles by reference like any module function.
inline void add_fast_function(pybind11::module_& m, PyMethodDef* def) {
    const pybind11::str module_name = m.attr("__name__");
    PyObject* f = PyCFunction_NewEx(def, m.ptr(), module_name.ptr());
    if (f == nullptr) throw pybind11::error_already_set();
    m.add_object(def->ml_name, pybind11::reinterpret_steal<pybind11::object>(f), /*overwrite=*/true);
}

}  // namespace ostrel_py
