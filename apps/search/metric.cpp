/*
 * Binds each metric to its library kernels through one constant table, read either by enumerator
 * or by name. Small adapters unpack an input struct and give the kernels of each path one common
 * signature, so callers can score through a function pointer without branching on the metric. Bulk
 * scores come out transformed, and the table carries the inverse where one exists. A compile-time
 * check ties row order to the enumerator values, since the lookup by enumerator indexes directly
 * and does no search.
 */
#include "metric.h"

#include <ostrel_simd.h>

namespace ostrel_search {
namespace {

constexpr int32_t kCentroidCount = 256;

// Each code array and block is passed as its own pointer with offset 0, so no int32 offset grows
// with the size of the data set.
float assemble_sum(const AssembleInput& in, const uint8_t* codes) {
    return assemble_and_sum_f32_512(in.table, kCentroidCount, codes, 0, in.subspaces);
}

// The table holds the same dot partial sums as for dot; the squared magnitudes turn their sum into
// a cosine. The cosine row still uses assemble_sum as its table sum, which is therefore the
// unnormalized dot product.
float assemble_cosine(const AssembleInput& in, const uint8_t* codes) {
    return pq_decoded_cosine_similarity_f32_512(codes, 0, in.subspaces, kCentroidCount, in.table, in.magnitudes,
                                                in.query_magnitude_squared);
}

void bulk_dot(const BulkInput& in, const uint8_t* block, float* scores) {
    bulk_quantized_shuffle_dot_f32_512(block, in.subspaces, in.entries, scores, in.delta, in.base);
}

void bulk_l2(const BulkInput& in, const uint8_t* block, float* scores) {
    bulk_quantized_shuffle_euclidean_f32_512(block, in.subspaces, in.entries, scores, in.delta, in.base);
}

void bulk_cosine(const BulkInput& in, const uint8_t* block, float* scores) {
    bulk_quantized_shuffle_cosine_f32_512(block, in.subspaces, in.entries, in.magnitude_entries, scores, in.delta,
                                          in.base, in.magnitude_delta, in.magnitude_base,
                                          in.query_magnitude_squared);
}

double dot_value(double score) { return 2.0 * score - 1.0; }  // score = (v + 1) * 0.5
// A score of 0.25 stands for a table sum of 1 / 0.25 - 1 = 3; a score of 0 has no finite inverse.
double l2_value(double score) { return 1.0 / score - 1.0; }   // score ~ 1 / (v + 1)

// Rows in enumerator order: kernels_of() indexes by the enumerator.
constexpr MetricKernels kMetrics[] = {
    // metric, name, similarity, normalized;
    // exact; table builders; assemble, table sum; bulk, its inverse, reciprocal bits
    {Metric::dot, "dot", true, false,
     dot_product_f32, "dot_product_f32",
     calculate_partial_sums_dot_f32_512, calculate_partial_sums_best_dot_f32_512,
     assemble_sum, "assemble_and_sum_f32_512", assemble_sum,
     bulk_dot, "bulk_quantized_shuffle_dot_f32_512", dot_value, 0},
    {Metric::l2, "l2", false, false,
     euclidean_f32, "euclidean_f32",
     calculate_partial_sums_euclidean_f32_512, calculate_partial_sums_best_euclidean_f32_512,
     assemble_sum, "assemble_and_sum_f32_512", assemble_sum,
     bulk_l2, "bulk_quantized_shuffle_euclidean_f32_512", l2_value, 14},
    {Metric::cosine, "cosine", true, true,
     dot_product_f32, "dot_product_f32, sqrt",
     calculate_partial_sums_dot_f32_512, calculate_partial_sums_best_dot_f32_512,
     assemble_cosine, "pq_decoded_cosine_similarity_f32_512", assemble_sum,
     bulk_cosine, "bulk_quantized_shuffle_cosine_f32_512", nullptr, 0},
};

// The test after the loop catches missing rows at the end, which the per-row test would let pass.
// It relies on cosine being the last enumerator.
constexpr bool rows_in_enumerator_order() {
    size_t i = 0;
    for (const MetricKernels& k : kMetrics)
        if (static_cast<size_t>(k.metric) != i++) return false;
    return i == static_cast<size_t>(Metric::cosine) + 1;
}
static_assert(rows_in_enumerator_order(), "one row per metric, in enumerator order");

}  // namespace

// No range check: the argument must be one of the declared enumerators, or the index leaves the
// table.
const MetricKernels& kernels_of(Metric metric) { return kMetrics[static_cast<size_t>(metric)]; }

const char* metric_name(Metric metric) { return kernels_of(metric).name; }

// The match is exact and case-sensitive; on failure *metric keeps its old value.
bool parse_metric(const std::string& text, Metric* metric) {
    for (const MetricKernels& k : kMetrics)
        if (text == k.name) {
            *metric = k.metric;
            return true;
        }
    return false;
}

std::string metric_choices(const char* separator, const char* last_separator) {
    std::string out;
    const size_t n = sizeof kMetrics / sizeof kMetrics[0];
    for (size_t i = 0; i < n; ++i)
        out += (i == 0 ? "" : i + 1 == n ? last_separator : separator) + std::string(kMetrics[i].name);
    return out;
}

}  // namespace ostrel_search
