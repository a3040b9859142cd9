// Peer: the plain scalar loop a host would write, compiled as the project's baseline code
// (-march=x86-64 -ffp-contract=off -fno-tree-vectorize): one mulss and one dependent addss per element.
#include "harness.h"

namespace ostrel_bench {
namespace {

__attribute__((noinline)) float scalar_dot(const float* a, const float* b, int32_t n) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) sum = sum + a[i] * b[i];
    return sum;
}

__attribute__((noinline)) float scalar_l2sq(const float* a, const float* b, int32_t n) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        sum = sum + d * d;
    }
    return sum;
}

bool register_all() {
    register_dense("dot", "scalar_plain", offset_adapter(scalar_dot), false, true);
    register_dense("l2", "scalar_plain", offset_adapter(scalar_l2sq), false, true);
    return true;
}

const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
