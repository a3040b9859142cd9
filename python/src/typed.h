// Argument and result types that show their Python type in help() and in the stubs while the function
// itself checks the value: the caster accepts any object (borrowed for the call), and the function
// raises the module's own TypeError or ValueError naming the argument and the fix (a failed overload
// match would only list signatures).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace ostrel_py {

// An array of T (or None, for the optional form), checked with take<T>() or the index layer's copy.
template <class T>
struct ArrayArg {
    pybind11::handle value;
    operator const pybind11::handle&() const { return value; }
    bool is_none() const { return value.is_none(); }
};
template <class T>
struct OptionalArrayArg : ArrayArg<T> {};
struct PathArgument {  // str or os.PathLike[str]
    pybind11::handle value;
};
struct ThreadCount {  // int or None
    pybind11::handle value;
};
// A result that help() names as an array of T.
template <class T>
struct ArrayResult {
    pybind11::object value;
};

}  // namespace ostrel_py

namespace pybind11::detail {

template <class T>
struct borrowed_argument_caster {
    bool load(handle src, bool) {
        value.value = src;
        return true;
    }
    static handle cast(const T& v, return_value_policy, handle) { return v.value.inc_ref(); }
    T value;
    operator T&() { return value; }
    template <class U>
    using cast_op_type = T&;
};

template <class T>
struct type_caster<ostrel_py::ArrayArg<T>> : borrowed_argument_caster<ostrel_py::ArrayArg<T>> {
    static constexpr auto name = const_name("numpy.ndarray[") + npy_format_descriptor<T>::name + const_name("]");
};
template <class T>
struct type_caster<ostrel_py::OptionalArrayArg<T>> : borrowed_argument_caster<ostrel_py::OptionalArrayArg<T>> {
    static constexpr auto name =
        const_name("Optional[numpy.ndarray[") + npy_format_descriptor<T>::name + const_name("]]");
};
template <>
struct type_caster<ostrel_py::PathArgument> : borrowed_argument_caster<ostrel_py::PathArgument> {
    static constexpr auto name = const_name("str | os.PathLike[str]");
};
template <>
struct type_caster<ostrel_py::ThreadCount> : borrowed_argument_caster<ostrel_py::ThreadCount> {
    static constexpr auto name = const_name("Optional[int]");
};
template <class T>
struct type_caster<ostrel_py::ArrayResult<T>> {
    static constexpr auto name = const_name("numpy.ndarray[") + npy_format_descriptor<T>::name + const_name("]");
    static handle cast(const ostrel_py::ArrayResult<T>& v, return_value_policy, handle) { return v.value.inc_ref(); }
};

}  // namespace pybind11::detail
