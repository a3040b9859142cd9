// The load-time path choice. This unit is compiled with -mgeneral-regs-only: it runs before any path is
// chosen, on any x86-64 processor, so it holds no float or vector code.
#include "cpu/hardware_probe.h"
#include "ext/dispatch/path_support.h"
#include "ext/dispatch/path_table.h"

// The C library's getenv, declared here: <cstdlib> and <stdlib.h> bring in long double code, which
// Clang rejects under -mgeneral-regs-only.
extern "C" char* getenv(const char* name) noexcept;

namespace ostrel_simd::ext {

// Scalar until the constructor runs (a call from an earlier constructor is still correct).
const PathTable* active_table = &kScalarTable;

// Runs once at load, before the host's main and before any call from a later-loaded library.
__attribute__((constructor)) void choose_path() {
    const int32_t path = chosen_path(best_path(detail::HardwareProbe{}), getenv("OSTREL_SIMD_EXT_PATH"));
#define OSTREL_EXT_PATH_ROW(name, id, table, header_id) \
    if (path == id) active_table = &table;
#include "ext/paths.inc"
#undef OSTREL_EXT_PATH_ROW
}

}  // namespace ostrel_simd::ext
