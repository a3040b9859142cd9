// Argument and result types that show their Python type in help() and in the stubs while the function
// itself checks the value: the caster accepts any object (borrowed for the call), and the function
// raises the module's own TypeError or ValueError naming the argument and the fix (a failed overload
// match would only list signatures).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace ostrel_py {

// Several dtypes, one of which an argument or result has (the function picks the C call by it), named
// in help() as their union: vectors of the dense functions, queries of their many forms, their scores.
struct DenseVectors {};  // float32, float16, uint16 (bf16 patterns), int8, uint8
struct IndexRows {};     // float32, float16, uint16 (bf16 patterns): the vectors of HNSWIndex, PQIndex, IVFPQIndex
struct DenseQueries {};  // float32 (against float32, float16 and bf16 rows), int8, uint8
struct DenseScores {};   // float32, int64 (the 8-bit types' exact sums)
struct FlatDistances {};  // FlatIndex.search: float32, float64 (8-bit cosine), int64, uint64 (Hamming)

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
struct BitCount {  // int or None (hamming's bits)
    pybind11::handle value;
};
struct ElementTypeName {  // str or None (the dense functions' dtype)
    pybind11::handle value;
};
// A result that help() names as an array of T.
template <class T>
struct ArrayResult {
    pybind11::object value;
};
// A result that help() names as an array of T or a pair of them (which one, an argument decides).
template <class T>
struct ArrayOrPairResult {
    pybind11::object value;
};

// A dict of str to str or None (library_paths()), named so in help().
struct OptionalStrDictResult {
    pybind11::dict value;
};

}  // namespace ostrel_py

namespace pybind11::detail {

// numpy.ndarray[numpy.float32], or the union of a dtype set's arrays.
template <class T>
struct array_type_name {
    static constexpr auto name = const_name("numpy.ndarray[") + npy_format_descriptor<T>::name + const_name("]");
};
template <>
struct array_type_name<ostrel_py::DenseVectors> {
    static constexpr auto name =
        const_name("numpy.ndarray[numpy.float32 | numpy.float16 | numpy.uint16 | numpy.int8 | numpy.uint8]");
};
template <>
struct array_type_name<ostrel_py::IndexRows> {
    static constexpr auto name = const_name("numpy.ndarray[numpy.float32 | numpy.float16 | numpy.uint16]");
};
template <>
struct array_type_name<ostrel_py::DenseQueries> {
    static constexpr auto name = const_name("numpy.ndarray[numpy.float32 | numpy.int8 | numpy.uint8]");
};
template <>
struct array_type_name<ostrel_py::DenseScores> {
    static constexpr auto name = const_name("numpy.ndarray[numpy.float32 | numpy.int64]");
};

template <>
struct array_type_name<ostrel_py::FlatDistances> {
    static constexpr auto name =
        const_name("numpy.ndarray[numpy.float32 | numpy.float64 | numpy.int64 | numpy.uint64]");
};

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
    static constexpr auto name = array_type_name<T>::name;
};
template <class T>
struct type_caster<ostrel_py::OptionalArrayArg<T>> : borrowed_argument_caster<ostrel_py::OptionalArrayArg<T>> {
    static constexpr auto name = const_name("Optional[") + array_type_name<T>::name + const_name("]");
};
template <>
struct type_caster<ostrel_py::PathArgument> : borrowed_argument_caster<ostrel_py::PathArgument> {
    static constexpr auto name = const_name("str | os.PathLike[str]");
};
template <>
struct type_caster<ostrel_py::ThreadCount> : borrowed_argument_caster<ostrel_py::ThreadCount> {
    static constexpr auto name = const_name("Optional[int]");
};
template <>
struct type_caster<ostrel_py::BitCount> : borrowed_argument_caster<ostrel_py::BitCount> {
    static constexpr auto name = const_name("Optional[int]");
};
template <>
struct type_caster<ostrel_py::ElementTypeName> : borrowed_argument_caster<ostrel_py::ElementTypeName> {
    static constexpr auto name = const_name("Optional[str]");
};
template <class T>
struct type_caster<ostrel_py::ArrayResult<T>> {
    static constexpr auto name = array_type_name<T>::name;
    static handle cast(const ostrel_py::ArrayResult<T>& v, return_value_policy, handle) { return v.value.inc_ref(); }
};
template <class T>
struct type_caster<ostrel_py::ArrayOrPairResult<T>> {
    static constexpr auto array = const_name("numpy.ndarray[") + npy_format_descriptor<T>::name + const_name("]");
    static constexpr auto name =
        const_name("Union[") + array + const_name(", Tuple[") + array + const_name(", ") + array + const_name("]]");
    static handle cast(const ostrel_py::ArrayOrPairResult<T>& v, return_value_policy, handle) {
        return v.value.inc_ref();
    }
};
template <>
struct type_caster<ostrel_py::OptionalStrDictResult> {
    static constexpr auto name = const_name("dict[str, Optional[str]]");
    static handle cast(const ostrel_py::OptionalStrDictResult& v, return_value_policy, handle) {
        return v.value.inc_ref();
    }
};

}  // namespace pybind11::detail
