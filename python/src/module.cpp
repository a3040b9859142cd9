// ostrel_simd._native: NumPy arrays in, the C libraries' exact bits out.
#include "module.h"

#include <stdexcept>

#include "arrays.h"
#include "library.h"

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

}  // namespace ostrel_py

PYBIND11_MODULE(_native, m) {
    namespace py = pybind11;
    using namespace ostrel_py;
    try {
        load_libraries();
    } catch (const std::runtime_error& e) {
        throw py::import_error(e.what());
    }
    m.def("avx512", [] { return functions().check_compatibility(); },
          "avx512() -> bool: the core's check_compatibility(): AVX-512 F/DQ/CD/BW/VL and the OS's 512-bit state.");
    m.def("path", [] { return std::string(require(functions().ostrel_ext_path_name, "ostrel_ext_path_name")()); },
          "path() -> str: the ext library's path in use ('scalar', 'avx2', 'avx512'), fixed when it loaded "
          "(OSTREL_SIMD_EXT_PATH lowers it).");
    m.def("library_paths", [] {
              py::dict d;
              d["core"] = core().path;
              d["ext"] = ext().path.empty() ? py::object(py::none()) : py::object(py::str(ext().path));
              d["ext_error"] = ext().error.empty() ? py::object(py::none()) : py::object(py::str(ext().error));
              return d;
          },
          "library_paths() -> dict: the files loaded ('core', 'ext'), and why the ext library or one of its "
          "functions is unavailable ('ext_error', None when all are there).");
    register_dense(m);
    register_bits(m);
    register_pq(m);
    register_host_layout(m);
}
