// Compiles the public header as C++ with -Wall -Wextra -pedantic -Werror and no SIMD flags.
#include "ostrel_simd.h"

static_assert(sizeof initialIndexRegister == 64, "the vectors' size is ABI");
