// The many-per-call functions of the avx512 path: AVX-512F for the 16-lane order, AVX + FMA3 for the 4- and 8-lane orders and the scalar steps.
#include <math.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "ext/many/many_paths.h"
#include "ext/many/scalar_steps.h"
#include "internal/isa.h"
#include "internal/lanes.h"

#define OSTREL_MANY_ISA OSTREL_ISA_AVX512_F

namespace ostrel_simd::ext::many_avx512 {
namespace {
#include "ext/many/float_lanes_avx512.h"
#include "ext/many/dense_many.inc"
#include "ext/many/table_many.inc"
#include "ext/many/assemble_many.inc"
}  // namespace
#include "ext/many/many_entries.inc"
}  // namespace ostrel_simd::ext::many_avx512
