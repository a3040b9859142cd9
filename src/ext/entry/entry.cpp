// The exported entry points: baseline code, each a call through the table chosen at load (one per
// row of functions.def), in the default floating-point modes (fp_modes.h).
#include "ext/dispatch/path_table.h"
#include "ext/entry/fp_modes.h"
#include "ostrel_simd_ext.h"

using ostrel_simd::ext::active_table;
using ostrel_simd::ext::DefaultFpModes;

extern "C" {

int32_t ostrel_ext_path(void) { return active_table->path; }

const char* ostrel_ext_path_name(void) { return active_table->name; }

#define OSTREL_EXT_FN(name, audit, ret, params, args, order, ...) \
    ret ostrel_##name params {                                    \
        const DefaultFpModes fp_modes;                            \
        return active_table->name args;                           \
    }
#include "ext/functions.def"
#undef OSTREL_EXT_FN

}  // extern "C"
