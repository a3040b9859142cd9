#include "library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace ostrel_py {
namespace {

Functions g_functions;
Library g_core;
Library g_ext;

constexpr const char* kCoreSoname = "libostrel_simd.so.0";
constexpr const char* kExtSoname = "libostrel_simd_ext.so.0";

// The module links both libraries (found beside it through $ORIGIN, or through LD_LIBRARY_PATH, which
// the loader searches first): opening them by SONAME returns the copies the loader already mapped.
void* open_library(Library& lib, const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        lib.error = why != nullptr ? why : std::string("cannot open ") + soname;
        return nullptr;
    }
    lib.path = soname;
    return handle;
}

// The file a resolved symbol came from, so that library_paths() reports what was loaded.
std::string file_of(void* symbol, const std::string& fallback) {
    Dl_info info;
    if (symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) return info.dli_fname;
    return fallback;
}

template <class F>
void resolve(void* handle, Library& lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (slot == nullptr && lib.error.empty()) lib.error = lib.path + " does not export " + name;
}

}  // namespace

void load_libraries() {
    void* core_handle = open_library(g_core, kCoreSoname);
    if (core_handle == nullptr) throw std::runtime_error("ostrel_simd: cannot load the core library: " + g_core.error);
#define OSTREL_PY_RESOLVE(name) resolve(core_handle, g_core, #name, g_functions.name);
    OSTREL_PY_CORE_FUNCTIONS(OSTREL_PY_RESOLVE)
#undef OSTREL_PY_RESOLVE
    if (!g_core.error.empty()) throw std::runtime_error("ostrel_simd: " + g_core.error);
    g_core.path = file_of(reinterpret_cast<void*>(g_functions.check_compatibility), g_core.path);

    // Opened after the core, so that its dependency on the core's SONAME finds the copy already loaded.
    if (void* ext_handle = open_library(g_ext, kExtSoname)) {
#define OSTREL_PY_RESOLVE(name) resolve(ext_handle, g_ext, #name, g_functions.name);
        OSTREL_PY_EXT_PATH_FUNCTIONS(OSTREL_PY_RESOLVE)
#undef OSTREL_PY_RESOLVE
#define OSTREL_EXT_FN(name, ...) resolve(ext_handle, g_ext, "ostrel_" #name, g_functions.ostrel_##name);
#include "ext/functions.def"
#undef OSTREL_EXT_FN
        g_ext.path = file_of(reinterpret_cast<void*>(g_functions.ostrel_ext_path), g_ext.path);
    }
}

const Functions& functions() { return g_functions; }
const Library& core() { return g_core; }
const Library& ext() { return g_ext; }

void throw_missing(const char* name) {
    throw std::runtime_error(std::string("ostrel_simd: ") + name + " is unavailable: " + g_ext.error);
}

}  // namespace ostrel_py
