// The avx512 path's table, constant-initialized (no code runs at load). This translation unit is
// compiled for AVX-512 F/BW/DQ + FMA3, the core's own flags.
#include "ext/backends/lanes16_avx512.h"
#include "ext/backends/many_reduce_avx512.h"
#include "ext/backends/many_table_avx512.h"
#include "ext/paths/path_table_of.h"

namespace ostrel_simd::ext {

constexpr PathTable kAvx512Table = path_table_of<avx512::Path>("avx512");

}  // namespace ostrel_simd::ext
