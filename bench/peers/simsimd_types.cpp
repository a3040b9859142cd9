// Peer: SimSIMD's f16, bf16, i8, u8 and binary kernels for the types/ rows, header-only with no
// dispatch: Haswell (AVX2 + F16C + FMA), Ice Lake (AVX-512 VNNI, VPOPCNTDQ, BITALG) and Genoa
// (AVX-512 BF16) where this CPU has them. Their f16/bf16 sums are not the float32 order (Genoa's bf16
// uses a fused bf16 dot instruction), so only the times compare.
#define SIMSIMD_NATIVE_F16 0
#define SIMSIMD_NATIVE_BF16 0
#define SIMSIMD_DYNAMIC_DISPATCH 0
// The simsimd.h include below reads these switches, so they must stay above it. The kernels named
// in register_all need the Haswell, Ice and Genoa targets set to 1.
#define SIMSIMD_TARGET_HASWELL 1
#define SIMSIMD_TARGET_SKYLAKE 1
#define SIMSIMD_TARGET_ICE 1
#define SIMSIMD_TARGET_GENOA 1
#define SIMSIMD_TARGET_SAPPHIRE 0
#define SIMSIMD_TARGET_TURIN 0
#define SIMSIMD_TARGET_SIERRA 0
#include <simsimd/simsimd.h>

#include "types_harness.h"

namespace ostrel_bench {
namespace {

// Gives a typed kernel the untyped signature that register_typed takes. kUnit is the number of
// elements per count the kernel expects: n = 768 passes 768 with kUnit 1, but 96 with kUnit 8. The
// division truncates, so n has to be a multiple of kUnit for the whole vector to be measured.
template <class T, void (*kernel)(T const*, T const*, simsimd_size_t, simsimd_distance_t*), int kUnit>
double call(const void* a, const void* b, int32_t n) {
    // Left unset because the kernel delivers its score through this pointer and returns nothing.
    simsimd_distance_t result;
    kernel(static_cast<T const*>(a), static_cast<T const*>(b), static_cast<simsimd_size_t>(n / kUnit), &result);
    return result;
}

bool haswell() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}
bool ice() {
    return __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vpopcntdq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}
// Builds on ice(), so a CPU with BF16 but without one of the features tested there does not run
// the Genoa rows.
bool genoa() { return ice() && __builtin_cpu_supports("avx512bf16"); }

// The first argument of each row repeats a name from kTypedFunctions in types_bench.cpp, which
// lets a peer's time be set beside the library's for the same function. The Element describes the
// inputs, and the kernel's pointer type has to agree with it because the buffers arrive as void
// pointers.
bool register_all() {
    register_typed("dot_f16", "simsimd_haswell", Element::kF16, call<simsimd_f16_t, simsimd_dot_f16_haswell, 1>, haswell);
    register_typed("l2_f16", "simsimd_haswell", Element::kF16, call<simsimd_f16_t, simsimd_l2sq_f16_haswell, 1>, haswell);
    register_typed("dot_bf16", "simsimd_haswell", Element::kBF16, call<simsimd_bf16_t, simsimd_dot_bf16_haswell, 1>, haswell);
    register_typed("l2_bf16", "simsimd_haswell", Element::kBF16, call<simsimd_bf16_t, simsimd_l2sq_bf16_haswell, 1>, haswell);
    register_typed("dot_bf16", "simsimd_genoa", Element::kBF16, call<simsimd_bf16_t, simsimd_dot_bf16_genoa, 1>, genoa);
    register_typed("l2_bf16", "simsimd_genoa", Element::kBF16, call<simsimd_bf16_t, simsimd_l2sq_bf16_genoa, 1>, genoa);
    register_typed("dot_i8", "simsimd_haswell", Element::kI8, call<simsimd_i8_t, simsimd_dot_i8_haswell, 1>, haswell);
    register_typed("dot_i8", "simsimd_ice", Element::kI8, call<simsimd_i8_t, simsimd_dot_i8_ice, 1>, ice);
    register_typed("l2_i8", "simsimd_haswell", Element::kI8, call<simsimd_i8_t, simsimd_l2sq_i8_haswell, 1>, haswell);
    register_typed("l2_i8", "simsimd_ice", Element::kI8, call<simsimd_i8_t, simsimd_l2sq_i8_ice, 1>, ice);
    register_typed("dot_u8", "simsimd_haswell", Element::kU8, call<simsimd_u8_t, simsimd_dot_u8_haswell, 1>, haswell);
    register_typed("dot_u8", "simsimd_ice", Element::kU8, call<simsimd_u8_t, simsimd_dot_u8_ice, 1>, ice);
    register_typed("l2_u8", "simsimd_haswell", Element::kU8, call<simsimd_u8_t, simsimd_l2sq_u8_haswell, 1>, haswell);
    register_typed("l2_u8", "simsimd_ice", Element::kU8, call<simsimd_u8_t, simsimd_l2sq_u8_ice, 1>, ice);
    // Binary vectors are measured in bits while these kernels count bytes, hence kUnit 8: 1536
    // bits become a count of 192.
    register_typed("hamming_b1", "simsimd_haswell", Element::kB1, call<simsimd_b8_t, simsimd_hamming_b8_haswell, 8>, haswell);
    register_typed("hamming_b1", "simsimd_ice", Element::kB1, call<simsimd_b8_t, simsimd_hamming_b8_ice, 8>, ice);
    return true;
}

// Exists for its initializer, which registers the rows during static initialization.
const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
