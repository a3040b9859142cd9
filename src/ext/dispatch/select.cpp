// The load-time path choice. This unit is compiled with -mgeneral-regs-only: it runs before any path is
// chosen, on any x86-64 processor, so it holds no float or vector code.
#include "cpu/hardware_probe.h"
#include "ext/dispatch/path_support.h"
#include "ext/dispatch/path_table.h"

// The C library's getenv, declared here: <cstdlib> and <stdlib.h> bring in long double code, which
// Clang rejects under -mgeneral-regs-only.
extern "C" char* getenv(const char* name) noexcept;
extern "C" long write(int fd, const void* data, unsigned long bytes) noexcept;

namespace ostrel_simd::ext {

// Scalar until the constructor runs (a call from an earlier constructor is still correct).
const PathTable* active_table = &kScalarTable;

// Runs once at load, before the host's main and before any call from a later-loaded library.
__attribute__((constructor)) void choose_path() {
    const int32_t best = best_path(detail::HardwareProbe{});
    const char* const requested = getenv("OSTREL_SIMD_EXT_PATH");
    const int32_t path = chosen_path(best, requested);
    char note[256];
    const int32_t length = request_note(best, requested, note, sizeof note);
    if (length > 0 && write(2, note, static_cast<unsigned long>(length)) < 0) {
    }  // a note that cannot be written is not worth failing the load for
#define OSTREL_EXT_PATH_ROW(name, id, table, header_id) \
    if (path == id) active_table = &table;
#include "ext/paths.inc"
#undef OSTREL_EXT_PATH_ROW
}

}  // namespace ostrel_simd::ext
