#include "library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace ostrel_py {
namespace {

Functions g_functions;
Library g_core;
Library g_ext;

// Where the build put the libraries (the CMake build defines these; a pip build may, from the
// environment variable OSTREL_SIMD_LIBRARY_DIR at build time). Empty: the dynamic loader's search.
#ifndef OSTREL_SIMD_PY_CORE_LIBRARY
#define OSTREL_SIMD_PY_CORE_LIBRARY ""
#endif
#ifndef OSTREL_SIMD_PY_EXT_LIBRARY
#define OSTREL_SIMD_PY_EXT_LIBRARY ""
#endif

constexpr const char* kCoreSoname = "libostrel_simd.so.0";
constexpr const char* kExtSoname = "libostrel_simd_ext.so.0";

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// OSTREL_SIMD_LIBRARY_DIR at run time names the one directory to load from (no fallback, so the
// library in use is the one asked for); otherwise the path the build recorded, if it still exists;
// otherwise the SONAME through the loader's search (LD_LIBRARY_PATH, the cache, the system dirs).
std::string candidate(const char* soname, const char* built) {
    if (const char* dir = std::getenv("OSTREL_SIMD_LIBRARY_DIR"); dir != nullptr && *dir != '\0')
        return std::string(dir) + "/" + soname;
    if (*built != '\0' && exists(built)) return built;
    return soname;
}

void* open_library(Library& lib, const char* soname, const char* built) {
    const std::string name = candidate(soname, built);
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        lib.error = why != nullptr ? why : ("cannot open " + name);
        return nullptr;
    }
    lib.path = name;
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
    void* core_handle = open_library(g_core, kCoreSoname, OSTREL_SIMD_PY_CORE_LIBRARY);
    if (core_handle == nullptr) throw std::runtime_error("ostrel_simd: cannot load the core library: " + g_core.error);
#define OSTREL_PY_RESOLVE(name) resolve(core_handle, g_core, #name, g_functions.name);
    OSTREL_PY_CORE_FUNCTIONS(OSTREL_PY_RESOLVE)
#undef OSTREL_PY_RESOLVE
    if (!g_core.error.empty()) throw std::runtime_error("ostrel_simd: " + g_core.error);
    g_core.path = file_of(reinterpret_cast<void*>(g_functions.check_compatibility), g_core.path);

    // Opened after the core, so that its dependency on the core's SONAME finds the copy already loaded.
    if (void* ext_handle = open_library(g_ext, kExtSoname, OSTREL_SIMD_PY_EXT_LIBRARY)) {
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
