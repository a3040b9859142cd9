// The many-per-call functions of the avx2 path: AVX + FMA3 only (the orders need no AVX2 integer instruction).
#include <math.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "ext/many/many_paths.h"
#include "ext/many/scalar_steps.h"
#include "internal/isa.h"
#include "internal/lanes.h"

#define OSTREL_MANY_ISA OSTREL_ISA_AVX_FMA

namespace ostrel_simd::ext::many_avx2 {
namespace {
#include "ext/many/float_lanes_avx2.h"
#include "ext/many/dense_many.inc"
#include "ext/many/table_many.inc"
#include "ext/many/assemble_many.inc"
}  // namespace
#include "ext/many/many_entries.inc"
}  // namespace ostrel_simd::ext::many_avx2
