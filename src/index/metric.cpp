/*
 * Keeps one constant row per metric, joining its kernels, their names and the formula that turns a
 * score back into the metric's value, so callers need no branches on the metric. The rows hold
 * pointers to members of KernelTable instead of functions, so the same row works with the table of
 * either library. Small adapters unpack the input structs into the differing argument lists of the
 * kernels, and names are parsed and listed from the same rows.
 */
#include "metric.h"

#include "named_rows.h"

namespace ostrel_search {
namespace {

// A PQ code is one byte, so it can select 256 centroids; tables passed in must have that many
// entries per subspace.
constexpr int32_t kCentroidCount = 256;

void assemble_cosine(const KernelTable& k, const AssembleInput& in, const uint8_t* codes, int64_t code_stride,
                     int64_t count, float* out) {
    k.decoded_cosine_many(codes, code_stride, count, in.subspaces, kCentroidCount, in.table, in.magnitudes,
                          in.query_magnitude_squared, out);
}

void bulk_dot(const KernelTable& k, const BulkInput& in, const uint8_t* blocks, int64_t block_stride,
              int64_t block_count, float* scores) {
    k.bulk_dot_many(blocks, block_stride, block_count, in.subspaces, in.entries, scores, in.delta, in.base);
}

void bulk_l2(const KernelTable& k, const BulkInput& in, const uint8_t* blocks, int64_t block_stride,
             int64_t block_count, float* scores) {
    k.bulk_euclidean_many(blocks, block_stride, block_count, in.subspaces, in.entries, scores, in.delta, in.base);
}

// Needs the magnitude fields of BulkInput filled in, which the dot and l2 adapters never read.
void bulk_cosine(const KernelTable& k, const BulkInput& in, const uint8_t* blocks, int64_t block_stride,
                 int64_t block_count, float* scores) {
    k.bulk_cosine_many(blocks, block_stride, block_count, in.subspaces, in.entries, in.magnitude_entries, scores,
                       in.delta, in.base, in.magnitude_delta, in.magnitude_base, in.query_magnitude_squared);
}

// For v = 0.5 the score is 0.75, and 2 * 0.75 - 1 gives 0.5 again. Cosine has a null pointer in
// this place, so test it before calling.
double dot_value(double score) { return 2.0 * score - 1.0; }  // score = (v + 1) * 0.5
// A distance of 3 scores 0.25, and 1 / 0.25 - 1 gives 3. A score of 0 becomes infinity.
double l2_value(double score) { return 1.0 / score - 1.0; }   // score ~ 1 / (v + 1)

// Rows in enumerator order: kernels_of() indexes by the enumerator.
constexpr MetricKernels kMetrics[] = {
    {Metric::dot, name_of(Metric::dot), true, false, &KernelTable::dot_many, &KernelTable::dot_ids, "dot_product_f32",
     &KernelTable::dot_table, table_sums_many, "assemble_and_sum_f32_512", bulk_dot,
     "bulk_quantized_shuffle_dot_f32_512", dot_value, 0},
    {Metric::l2, name_of(Metric::l2), false, false, &KernelTable::euclidean_many, &KernelTable::euclidean_ids, "euclidean_f32",
     &KernelTable::euclidean_table, table_sums_many, "assemble_and_sum_f32_512", bulk_l2,
     "bulk_quantized_shuffle_euclidean_f32_512", l2_value, 14},
    {Metric::cosine, name_of(Metric::cosine), true, true, &KernelTable::dot_many, &KernelTable::dot_ids, "dot_product_f32",
     &KernelTable::dot_table, assemble_cosine, "pq_decoded_cosine_similarity_f32_512", bulk_cosine,
     "bulk_quantized_shuffle_cosine_f32_512", nullptr, 0},
};

// Compares each row's metric with its position, then the row count with the last enumerator, so a
// missing final row is caught as well. A metric added after cosine needs this bound moved.
constexpr bool rows_in_enumerator_order() {
    size_t i = 0;
    for (const MetricKernels& k : kMetrics)
        if (static_cast<size_t>(k.metric) != i++) return false;
    return i == static_cast<size_t>(Metric::cosine) + 1;
}
static_assert(rows_in_enumerator_order(), "one row per metric, in enumerator order");

}  // namespace

// Shared by dot and l2: the metric is already in the table's values, so looking them up and adding
// is the same for both.
void table_sums_many(const KernelTable& k, const AssembleInput& in, const uint8_t* codes, int64_t code_stride,
                     int64_t count, float* out) {
    k.assemble_many(in.table, kCentroidCount, codes, code_stride, count, in.subspaces, out);
}

// For ext, "dot_product_f32" with form "many" becomes "ostrel_dot_product_f32_many"; core ignores
// the form because its loops call the single kernel.
std::string kernel_label(Library library, const char* core_kernel, const char* form) {
    if (library == Library::core) return core_kernel;
    return std::string("ostrel_") + core_kernel + "_" + form;
}

// The index is unchecked, so metric must be a real enumerator.
const MetricKernels& kernels_of(Metric metric) { return kMetrics[static_cast<size_t>(metric)]; }

const char* metric_name(Metric metric) { return kernels_of(metric).name; }

bool parse_metric(const std::string& text, Metric* metric) {
    const MetricKernels* row = row_named(kMetrics, text);
    // An unknown name leaves *metric untouched.
    if (row != nullptr) *metric = row->metric;
    return row != nullptr;
}

std::string metric_choices(const char* separator, const char* last_separator) {
    return joined_names(kMetrics, separator, last_separator);
}

}  // namespace ostrel_search
