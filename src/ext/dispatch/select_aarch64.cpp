// The load-time path choice on aarch64. Advanced SIMD is part of the base architecture (every aarch64
// Linux system has it and saves its state), so neon always runs; OSTREL_SIMD_EXT_PATH=scalar lowers it
// and neon keeps it; any other value leaves it and says so once on stderr.
#include <cstdio>
#include <cstdlib>

#include "ext/dispatch/path_support.h"
#include "ext/dispatch/path_table.h"

namespace ostrel_simd::ext {

// Scalar until the constructor runs (a call from an earlier constructor is still correct).
const PathTable* active_table = &kScalarTable;

__attribute__((constructor)) void choose_path() {
    const char* const requested = std::getenv("OSTREL_SIMD_EXT_PATH");
    const int32_t path = chosen_path(OSTREL_EXT_PATH_NEON, requested);
    char note[256];
    if (request_note(OSTREL_EXT_PATH_NEON, requested, note, sizeof note) > 0) std::fputs(note, stderr);
#define OSTREL_EXT_PATH_ROW(name, id, table, header_id) \
    if (path == id) active_table = &table;
#include "ext/paths.inc"
#undef OSTREL_EXT_PATH_ROW
}

}  // namespace ostrel_simd::ext
