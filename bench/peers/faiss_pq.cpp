// Peer: FAISS's product-quantizer pieces from the distribution's libfaiss. A partial-sum row is what
// ProductQuantizer::compute_inner_prod_table / compute_distance_table do per subspace for short
// sub-vectors (fvec_inner_products_ny / fvec_L2sqr_ny over the 256 centroids); the assembly is FAISS's
// generic table-lookup loop over a PQDecoder8.
#include <faiss/impl/ProductQuantizer.h>
#include <faiss/utils/distances.h>

#include "pq_harness.h"

namespace ostrel_bench {
namespace {

void faiss_row_dot(const float* codebook, int32_t d, const float* query, float* row) {
    faiss::fvec_inner_products_ny(row, query, codebook, static_cast<size_t>(d), kClusters);
}
void faiss_row_l2(const float* codebook, int32_t d, const float* query, float* row) {
    faiss::fvec_L2sqr_ny(row, query, codebook, static_cast<size_t>(d), kClusters);
}

float faiss_assemble(const float* table, const float*, const uint8_t* codes, int32_t m) {
    faiss::PQDecoder8 decoder(codes, 8);
    float sum = 0.0f;
    const float* row = table;
    for (int32_t i = 0; i < m; ++i) {
        sum += row[decoder.decode()];
        row += kClusters;
    }
    return sum;
}

bool register_all() {
    register_row("pq_row_dot", "faiss", faiss_row_dot, false);
    register_row("pq_row_l2", "faiss", faiss_row_l2, false);
    register_assemble("pq_assemble", "faiss", faiss_assemble, false, 1);
    return true;
}

const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
