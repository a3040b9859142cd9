// Peer: SimSIMD's f32 dot and squared-L2 kernels (Haswell = AVX2+FMA, Skylake = AVX-512F), from the
// headers in OSTREL_SIMD_SIMSIMD_INCLUDE_DIR, used header-only with no dispatch. They accumulate in one
// register like ours; Skylake's tail is a masked load, Haswell's a scalar loop summed in double.
#define SIMSIMD_NATIVE_F16 0
#define SIMSIMD_NATIVE_BF16 0
#define SIMSIMD_DYNAMIC_DISPATCH 0
#define SIMSIMD_TARGET_HASWELL 1
#define SIMSIMD_TARGET_SKYLAKE 1
#define SIMSIMD_TARGET_ICE 0
#define SIMSIMD_TARGET_GENOA 0
#define SIMSIMD_TARGET_SAPPHIRE 0
#define SIMSIMD_TARGET_TURIN 0
#define SIMSIMD_TARGET_SIERRA 0
#include <simsimd/simsimd.h>

#include "harness.h"

namespace ostrel_bench {
namespace {

template <void (*kernel)(simsimd_f32_t const*, simsimd_f32_t const*, simsimd_size_t, simsimd_distance_t*)>
float call(const float* a, const float* b, int32_t n) {
    simsimd_distance_t result;
    kernel(a, b, static_cast<simsimd_size_t>(n), &result);
    return static_cast<float>(result);
}

bool register_all() {
    register_dense("dot", "simsimd_haswell", offset_adapter(call<simsimd_dot_f32_haswell>), false, true);
    register_dense("dot", "simsimd_skylake", offset_adapter(call<simsimd_dot_f32_skylake>), true, true);
    register_dense("l2", "simsimd_haswell", offset_adapter(call<simsimd_l2sq_f32_haswell>), false, true);
    register_dense("l2", "simsimd_skylake", offset_adapter(call<simsimd_l2sq_f32_skylake>), true, true);
    return true;
}

const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
