// The load-time path choice. This unit is compiled with -mgeneral-regs-only: it runs before any path is
// chosen, on any x86-64 processor, so it holds no float or vector code.
#include "cpu/hardware_probe.h"
#include "ext/path_support.h"
#include "ext/path_table.h"

// The C library's getenv, declared here: <cstdlib> and <stdlib.h> bring in long double code, which
// Clang rejects under -mgeneral-regs-only.
extern "C" char* getenv(const char* name) noexcept;

namespace ostrel_simd::ext {

// Scalar until the constructor runs (a call from an earlier constructor is still correct).
const PathTable* active_table = &kScalarTable;

// Runs once at load, before the host's main and before any call from a later-loaded library.
__attribute__((constructor)) void choose_path() {
    const int32_t path = chosen_path(best_path(detail::HardwareProbe{}), getenv("OSTREL_SIMD_EXT_PATH"));
    const PathTable* const tables[] = {&kScalarTable, &kAvx2Table, &kAvx512Table};
    active_table = tables[path];
}

}  // namespace ostrel_simd::ext
