// Compiles the public headers as C++ with -Wall -Wextra -pedantic -Werror and no SIMD flags.
#include "ostrel_simd.h"
#include "ostrel_simd_ext.h"

static_assert(sizeof initialIndexRegister == 64, "the vectors' size is ABI");
