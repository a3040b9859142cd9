// The C signatures of the ext library's functions (every row of src/ext/functions.def, types from the
// header), as the module attribute _c_signatures: name -> code, so that the tests' ctypes oracle calls
// each function with its declared types. A code is the result's type, then the parameters' in
// parentheses, each a letter (as Python's struct module: f float, i int32, q int64, B uint8, H uint16,
// v void, ...) behind one P per pointer level: "f(iPfiPfii)" is ostrel_dot_product_f32's.
#include <cstdint>
#include <string>
#include <type_traits>

#include "library.h"
#include "module.h"

namespace ostrel_py {
namespace {

template <class T>
struct Letter;  // a parameter type without a letter here does not compile
template <char c>
struct Is {
    static constexpr char value = c;
};
template <> struct Letter<void> : Is<'v'> {};
template <> struct Letter<bool> : Is<'?'> {};
template <> struct Letter<char> : Is<'c'> {};
template <> struct Letter<float> : Is<'f'> {};
template <> struct Letter<double> : Is<'d'> {};
template <> struct Letter<int8_t> : Is<'b'> {};
template <> struct Letter<uint8_t> : Is<'B'> {};
template <> struct Letter<int16_t> : Is<'h'> {};
template <> struct Letter<uint16_t> : Is<'H'> {};
template <> struct Letter<int32_t> : Is<'i'> {};
template <> struct Letter<uint32_t> : Is<'I'> {};
template <> struct Letter<int64_t> : Is<'q'> {};
template <> struct Letter<uint64_t> : Is<'Q'> {};

template <class T>
std::string code() {
    if constexpr (std::is_pointer_v<T>) return "P" + code<std::remove_cv_t<std::remove_pointer_t<T>>>();
    else return std::string(1, Letter<std::remove_cv_t<T>>::value);
}

template <class R, class... A>
std::string signature(R (*)(A...)) {
    return code<R>() + "(" + (std::string() + ... + code<A>()) + ")";
}

}  // namespace

void register_c_signatures(pybind11::module_& m) {
    pybind11::dict signatures;
#define OSTREL_EXT_FN(name, ...) \
    signatures["ostrel_" #name] = signature(static_cast<decltype(&::ostrel_##name)>(nullptr));
#include "ext/functions.def"
#undef OSTREL_EXT_FN
    m.attr("_c_signatures") = signatures;
}

}  // namespace ostrel_py
