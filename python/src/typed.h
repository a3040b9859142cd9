// Argument types that show their Python type in help() and in the stubs while the function itself
// checks the value: the caster accepts any object, and the function raises the module's own TypeError
// or ValueError naming the argument and the fix (a failed overload match would only list signatures).
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel_py {

struct Float32Array {  // numpy.ndarray of float32, checked where it is used
    pybind11::object value;
};
struct PathArgument {  // str or os.PathLike[str]
    pybind11::object value;
};
struct ThreadCount {  // int or None
    pybind11::object value;
};

}  // namespace ostrel_py

namespace pybind11::detail {

template <class T>
struct any_object_caster {
    bool load(handle src, bool) {
        value.value = reinterpret_borrow<object>(src);
        return true;
    }
    static handle cast(const T& v, return_value_policy, handle) { return v.value.inc_ref(); }
    T value;
    operator T&() { return value; }
    template <class U>
    using cast_op_type = T&;
};

template <>
struct type_caster<ostrel_py::Float32Array> : any_object_caster<ostrel_py::Float32Array> {
    static constexpr auto name = const_name("numpy.ndarray[numpy.float32]");
};
template <>
struct type_caster<ostrel_py::ThreadCount> : any_object_caster<ostrel_py::ThreadCount> {
    static constexpr auto name = const_name("Optional[int]");
};
template <>
struct type_caster<ostrel_py::PathArgument> : any_object_caster<ostrel_py::PathArgument> {
    static constexpr auto name = const_name("str | os.PathLike[str]");
};

}  // namespace pybind11::detail
