// The two shared libraries, opened with dlopen when the module is imported, and the functions the
// module calls, resolved once into one table. The module never links either library: it builds from
// the headers alone, and the same module runs against a build tree or an installed prefix.
#pragma once

#include <string>

#include <ostrel_simd.h>
#include <ostrel_simd_ext.h>

namespace ostrel_py {

// Every C function of both libraries the module may call: the core's check, the ext library's path
// queries and every function of its list (src/ext/functions.def). Types come from the headers.
#define OSTREL_PY_CORE_FUNCTIONS(X) X(check_compatibility)
#define OSTREL_PY_EXT_PATH_FUNCTIONS(X) X(ostrel_ext_path) X(ostrel_ext_path_name)

struct Functions {
#define OSTREL_PY_FIELD(name) decltype(&::name) name = nullptr;
    OSTREL_PY_CORE_FUNCTIONS(OSTREL_PY_FIELD)
    OSTREL_PY_EXT_PATH_FUNCTIONS(OSTREL_PY_FIELD)
#undef OSTREL_PY_FIELD
#define OSTREL_EXT_FN(name, ...) decltype(&::ostrel_##name) ostrel_##name = nullptr;
#include "ext/functions.def"
#undef OSTREL_EXT_FN
};

struct Library {
    std::string path;   // the file opened (empty when it could not be opened)
    std::string error;  // why it could not be opened, or the first function it lacks
};

// Opens both libraries and fills the table; throws std::runtime_error when the core library cannot
// be opened. A missing ext library or function leaves its entries null and its reason in ext().error.
void load_libraries();
const Functions& functions();
const Library& core();
const Library& ext();

// The function's pointer, or a RuntimeError naming the library and the reason it is missing.
[[noreturn]] void throw_missing(const char* name);
template <class F>
F require(F f, const char* name) {
    if (f == nullptr) throw_missing(name);
    return f;
}

}  // namespace ostrel_py
