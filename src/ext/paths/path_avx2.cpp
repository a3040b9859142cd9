// The avx2 path's table, constant-initialized (no code runs at load). This translation unit is
// compiled for AVX2 + FMA3, no AVX-512.
#include "ext/backends/lanes16_avx2.h"
#include "ext/backends/many_reduce_avx.h"
#include "ext/paths/path_table_of.h"

namespace ostrel_simd::ext {

constexpr PathTable kAvx2Table = path_table_of<avx2::Path>("avx2");

}  // namespace ostrel_simd::ext
