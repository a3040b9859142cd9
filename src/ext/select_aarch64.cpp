// The load-time path choice on aarch64. Advanced SIMD is part of the base architecture (every aarch64
// Linux system has it and saves its state), so neon always runs; OSTREL_SIMD_EXT_PATH=scalar lowers it
// and neon keeps it; any other value leaves it and says so once on stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/path_table.h"

namespace ostrel_simd::ext {

// Scalar until the constructor runs (a call from an earlier constructor is still correct).
const PathTable* active_table = &kScalarTable;

__attribute__((constructor)) void choose_path() {
    const char* const requested = std::getenv("OSTREL_SIMD_EXT_PATH");
    const bool scalar = requested != nullptr && std::strcmp(requested, "scalar") == 0;
    if (requested != nullptr && !scalar && std::strcmp(requested, "neon") != 0)
        std::fprintf(stderr, "ostrel_simd_ext: OSTREL_SIMD_EXT_PATH='%.64s' is not one of scalar, neon; using neon\n",
                     requested);
    active_table = scalar ? &kScalarTable : &kNeonTable;
}

}  // namespace ostrel_simd::ext
