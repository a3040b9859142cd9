// The scalar path's table, constant-initialized (no code runs at load). This translation unit is
// compiled for baseline x86-64 only (-march=x86-64, no vectorization).
#include "ext/backends/lanes16_scalar.h"
#include "ext/paths/path_table_of.h"

namespace ostrel_simd::ext {

constexpr PathTable kScalarTable = path_table_of<scalar::Path>("scalar");

}  // namespace ostrel_simd::ext
