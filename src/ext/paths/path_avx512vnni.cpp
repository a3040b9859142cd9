// The avx512vnni path's table, constant-initialized (no code runs at load): the avx512 path's code and
// tile shapes, its 8-bit and bit scores on VNNI and VPOPCNTDQ. This translation unit is compiled for
// AVX-512 F/BW/DQ + FMA3 + VNNI + VPOPCNTDQ.
#include "ext/backends/exact_avx512vnni.h"
#include "ext/backends/many_reduce_avx512.h"
#include "ext/backends/many_table_avx512.h"
#include "ext/paths/path_table_of.h"

namespace ostrel_simd::ext {

template <>
struct ManyShape<OSTREL_EXT_PATH_AVX512VNNI, 16> : ManyShape<OSTREL_EXT_PATH_AVX512, 16> {};
template <>
struct TableColumns<avx512vnni::Path> : TableColumns<avx512::Path> {};

constexpr PathTable kAvx512vnniTable = path_table_of<avx512vnni::Path>("avx512vnni");

}  // namespace ostrel_simd::ext
