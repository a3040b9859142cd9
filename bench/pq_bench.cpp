// Product quantization: partial-sum rows for 256 centroids, code assembly and decoded cosine, each
// with a plain scalar loop over the same data in the same run. Bounds: limits/vgatherdps/512 (one
// gather per 16 subspaces and table) for the assembly rows.
#include <cmath>

#include "pq_harness.h"
#include "reference/pq_families.h"

namespace ostrel_bench {
namespace {

// Scalar rows: the plain loop over 256 centroids, one mulss/addss chain per centroid.
__attribute__((noinline)) void scalar_row_dot(const float* codebook, int32_t d, const float* query, float* row) {
    for (int32_t c = 0; c < kClusters; ++c) {
        float sum = 0.0f;
        for (int32_t k = 0; k < d; ++k) sum = sum + codebook[c * d + k] * query[k];
        row[c] = sum;
    }
}
__attribute__((noinline)) void scalar_row_l2(const float* codebook, int32_t d, const float* query, float* row) {
    for (int32_t c = 0; c < kClusters; ++c) {
        float sum = 0.0f;
        for (int32_t k = 0; k < d; ++k) {
            const float diff = codebook[c * d + k] - query[k];
            sum = sum + diff * diff;
        }
        row[c] = sum;
    }
}

// Scalar assembly: one load and one dependent addss per subspace.
__attribute__((noinline)) float scalar_assemble(const float* table, const uint8_t* codes, int32_t m) {
    float sum = 0.0f;
    for (int32_t i = 0; i < m; ++i) sum = sum + table[i * kClusters + codes[i]];
    return sum;
}
__attribute__((noinline)) float scalar_cosine(const float* table, const float* magnitudes, const uint8_t* codes,
                                              int32_t m) {
    float s = 0.0f;
    float q = 0.0f;
    for (int32_t i = 0; i < m; ++i) {
        s = s + table[i * kClusters + codes[i]];
        q = q + magnitudes[i * kClusters + codes[i]];
    }
    return s / std::sqrt(1.5f * q);
}

float best_sink[1];

bool register_all() {
    for (const ostrel_ref::PartialSumsBuilder& builder : ostrel_ref::kPartialSumsBuilders) {
        const ostrel_ref::PartialSumsBuilder* b = &builder;
        register_row(std::string("pq_row_") + b->short_name, b->function,
                     [b](const float* cb, int32_t d, const float* q, float* row) {
                         b->call(cb, 0, d, kClusters, q, 0, row, best_sink);
                     },
                     true);
    }
    register_row("pq_row_dot", "scalar_plain", scalar_row_dot, false);
    register_row("pq_row_l2", "scalar_plain", scalar_row_l2, false);

    for (const ostrel_ref::AssemblyFunction* f : ostrel_ref::kAssemblyFunctions) {
        const ostrel_ref::AssemblyFunction::Fn call = f->call;
        register_assemble(std::string("pq_") + f->short_name, f->function,
                          [call](const float* t, const float* mag, const uint8_t* codes, int32_t m) {
                              return call({t, mag, 1.5f, kClusters, codes, 0, m});
                          },
                          true, f->tables);
    }
    register_assemble("pq_assemble", "scalar_plain",
                      [](const float* t, const float*, const uint8_t* codes, int32_t m) {
                          return scalar_assemble(t, codes, m);
                      },
                      false, 1);
    register_assemble("pq_cosine", "scalar_plain", scalar_cosine, false, 2);
    return true;
}

const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
