// Peer: FAISS's exported distance functions from the distribution's libfaiss (whatever instruction set
// it was built for; Debian builds the generic x86-64 variant).
#include <faiss/utils/distances.h>

#include "harness.h"

namespace ostrel_bench {
namespace {

float faiss_dot(const float* a, const float* b, int32_t n) {
    return faiss::fvec_inner_product(a, b, static_cast<size_t>(n));
}
float faiss_l2sq(const float* a, const float* b, int32_t n) { return faiss::fvec_L2sqr(a, b, static_cast<size_t>(n)); }

bool register_all() {
    register_dense("dot", "faiss", offset_adapter(faiss_dot), false, true);
    register_dense("l2", "faiss", offset_adapter(faiss_l2sq), false, true);
    return true;
}

const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
