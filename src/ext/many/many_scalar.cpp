// The many-per-call functions of the scalar path: baseline x86-64: SSE scalar steps and the C library's fmaf.
#include <math.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "ext/many/many_paths.h"
#include "ext/many/scalar_steps.h"
#include "internal/isa.h"

#define OSTREL_MANY_ISA 

namespace ostrel_simd::ext::many_scalar {
namespace {
#include "ext/many/float_lanes_scalar.h"
#include "ext/many/dense_many.inc"
#include "ext/many/table_many.inc"
#include "ext/many/assemble_many.inc"
}  // namespace
#include "ext/many/many_entries.inc"
}  // namespace ostrel_simd::ext::many_scalar
