// The table of one path: every ext entry point calls through the table of the path chosen at load.
// One field per ext function (functions.def, in its order), with that function's C signature.
// One table per path is built at compile time in that path's own translation unit
// (paths/path_<name>.cpp), where every function in it is compiled for that path's instruction set only.
// A new path (another architecture) supplies a backend with the interface of lanes16_avx512.h, one
// paths/path_<name>.cpp, its row in cmake/ext_paths.cmake and its place in the load-time choice.
#pragma once

#include <cstdint>

namespace ostrel_simd::ext {

struct PathTable {
    int32_t path;      // OSTREL_EXT_PATH_* value
    const char* name;  // its name
#define OSTREL_EXT_FN(name, audit, ret, params, args, order, ...) ret(*name) params;
#include "ext/functions.def"
#undef OSTREL_EXT_FN
};

// Every path's table of this architecture (the generated ext/paths.inc), lowest first.
#define OSTREL_EXT_PATH_ROW(name, id, table, header_id) extern const PathTable table;
#include "ext/paths.inc"
#undef OSTREL_EXT_PATH_ROW

// The table in use: the scalar one until the load-time choice (select*.cpp) replaces it.
extern const PathTable* active_table;

}  // namespace ostrel_simd::ext
