// ostrel_simd._native: NumPy arrays in, the C libraries' exact bits out.
#include "module.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "arrays.h"
#include "fast_call.h"
#include "library.h"
#include "typed.h"

namespace ostrel_py {

std::string shape_text(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string shape_text(std::initializer_list<int64_t> shape) {
    std::string s = "(";
    for (int64_t v : shape) s += (s.size() > 1 ? ", " : "") + std::to_string(v);
    return s + (shape.size() == 1 ? ",)" : ")");
}

std::string not_an_array(const py::handle& obj) {
    const std::string type = py::str(py::type::handle_of(obj).attr("__name__"));
    // numpy.generic, held for the process's life like the dtypes in take().
    static PyObject* const numpy_scalar = py::object(py::module_::import("numpy").attr("generic")).release().ptr();
    if (PyObject_IsInstance(obj.ptr(), numpy_scalar) == 1) return "a NumPy scalar numpy." + type + " (not an array)";
    if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) return "a " + type;
    return "an object of type " + type;
}

std::string dtype_text(const py::array& a) {
    const py::dtype dtype = a.dtype();
    const char order = dtype.attr("byteorder").cast<std::string>()[0];
    const std::string name = py::str(dtype.attr("name"));
    return order == '>' || order == '<' ? name + (order == '>' ? " (big-endian)" : " (little-endian)") : name;
}

PyObject* numpy_dtype(const char* numpy_name) {
    // A handful of names, looked up with the GIL held; the dtypes stay referenced for the process's life.
    static std::vector<std::pair<std::string, PyObject*>> known;
    for (const auto& [name, dtype] : known)
        if (name == numpy_name) return dtype;
    known.emplace_back(numpy_name, py::dtype(numpy_name).release().ptr());
    return known.back().second;
}

bool has_dtype(const py::handle& obj, PyObject* dtype) {
    if (!py::isinstance<py::array>(obj)) return false;
    PyObject* have = py::detail::array_proxy(obj.ptr())->descr;
    return have == dtype || py::detail::npy_api::get().PyArray_EquivTypes_(have, dtype);
}

namespace {

// pickle stores a builtin function by reference (its module and name) only when the function's
// __self__ is a module; pybind11 puts a capsule there, so pickle.dumps(ostrel_simd.dot) would fail and
// Pool.map(ostrel_simd.dot, ...) with it. Each module function is therefore re-exposed as a builtin bound
// to the module, which forwards its arguments unchanged to the pybind11 function in one vectorcall.
constexpr size_t kMaxFunctions = 32;
PyObject* forwarded[kMaxFunctions];  // the pybind11 functions, kept alive for the process's life
PyMethodDef forwarder_defs[kMaxFunctions];

template <size_t I>
PyObject* forward(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyObject_Vectorcall(forwarded[I], args, static_cast<size_t>(nargs), kwnames);
}

template <size_t... I>
constexpr std::array<_PyCFunctionFastWithKeywords, sizeof...(I)> forwarders(std::index_sequence<I...>) {
    return {&forward<I>...};
}

void make_functions_picklable(py::module_& m) {
    static constexpr auto kForwarders = forwarders(std::make_index_sequence<kMaxFunctions>{});
    std::vector<std::string> names;
    for (const auto& item : m.attr("__dict__").cast<py::dict>()) {
        PyObject* value = item.second.ptr();
        if (PyCFunction_Check(value) && PyCapsule_CheckExact(PyCFunction_GET_SELF(value)))
            names.push_back(py::str(item.first));
    }
    if (names.size() > kMaxFunctions) throw std::logic_error("make_functions_picklable: raise kMaxFunctions");
    for (size_t i = 0; i < names.size(); ++i) {
        py::object function = m.attr(names[i].c_str());
        const py::object doc = function.attr("__doc__");
        forwarded[i] = function.release().ptr();
        // Name and docstring live as long as the definition, i.e. the process.
        forwarder_defs[i] = {strdup(names[i].c_str()), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kForwarders[i])),
                             METH_FASTCALL | METH_KEYWORDS,
                             doc.is_none() ? nullptr : strdup(doc.cast<std::string>().c_str())};
        add_fast_function(m, &forwarder_defs[i]);
    }
}

}  // namespace

}  // namespace ostrel_py

PYBIND11_MODULE(_native, m) {
    namespace py = pybind11;
    using namespace ostrel_py;
    try {
        load_libraries();
    } catch (const std::runtime_error& e) {
        throw py::import_error(e.what());
    }
    m.attr("__version__") = OSTREL_SIMD_VERSION;
    m.def("avx512", [] { return functions().check_compatibility(); },
          "avx512() -> bool: the core's check_compatibility(): AVX-512 F/DQ/CD/BW/VL and the OS's 512-bit state.");
    m.def("path", [] { return std::string(require(functions().ostrel_ext_path_name, "ostrel_ext_path_name")()); },
          "path() -> str: the ext library's path in use ('scalar', 'avx2', 'avx512', 'avx512vnni', 'neon'), fixed when it loaded "
          "(OSTREL_SIMD_EXT_PATH lowers it).");
    m.def("library_paths", [] {
              py::dict d;
              d["core"] = core().path;
              d["ext"] = ext().path.empty() ? py::object(py::none()) : py::object(py::str(ext().path));
              d["ext_error"] = ext().error.empty() ? py::object(py::none()) : py::object(py::str(ext().error));
              return OptionalStrDictResult{d};
          },
          "library_paths() -> dict[str, Optional[str]]: the files loaded ('core', 'ext'), and why the ext library or one of its "
          "functions is unavailable ('ext_error', None when all are there).");
    register_dense(m);
    register_hamming(m);
    register_pq(m);
    register_host_layout(m);
    register_indexes(m);
    register_ivf(m);
    register_hnsw(m);
    register_c_signatures(m);
    make_functions_picklable(m);
}
