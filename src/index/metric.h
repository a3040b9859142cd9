// The metrics of the search program: one table row per metric holds everything the program needs
// to know about it (its name, key direction, and the library kernels of every path). The kernels are
// named in this table only.
#pragma once

#include <cstdint>
#include <string>

#include "kernels.h"
#include "metric_names.h"

namespace ostrel_search {

// One candidate's per-candidate (assemble) score from the float tables of one query.
struct AssembleInput {
    const float* table;             // M x 256 partial sums
    const float* magnitudes;        // cosine: M x 256 centroid squared magnitudes
    float query_magnitude_squared;  // cosine
    int32_t subspaces;
};

// One 32-vector block's bulk scores from the u16 tables of one query.
struct BulkInput {
    const uint16_t* entries;  // M x 256
    float delta, base;
    const uint16_t* magnitude_entries;  // cosine: the centroid magnitudes' u16 form
    float magnitude_delta, magnitude_base;
    float query_magnitude_squared;
    int32_t subspaces;
};

// Every score is computed through a library's kernel table (kernels.h): a metric row names which of
// the table's entries it uses, so one row serves the core and the ext library alike.
struct MetricKernels {
    Metric metric;
    const char* name;  // as --metric spells it
    bool similarity;   // the score grows with similarity, so the key (smaller is better) is -score
    bool normalized;   // cosine: the dot product divided by the root of both squared magnitudes

    // Exact scores of query x row pairs, and of one query against rows picked by id.
    decltype(&KernelTable::dot_many) exact_many;
    decltype(&KernelTable::dot_ids) exact_ids;
    const char* exact_kernel;  // the core function whose bits every exact score has

    // A query's whole partial-sum table; with `best`, each row's best entry (largest for a similarity,
    // smallest for a distance), the origin of the u16 entries.
    decltype(&KernelTable::dot_table) table;

    // The assemble path: scores of `count` code arrays at codes + k * code_stride (a distance for l2, a
    // similarity otherwise), and the plain table sums that the u16 values are checked against.
    void (*assemble_many)(const KernelTable& k, const AssembleInput& in, const uint8_t* codes, int64_t code_stride,
                          int64_t count, float* out);
    const char* assemble_kernel;

    // The bulk path: 32 scores per block that grow with similarity (l2: ~1 / (distance + 1)).
    void (*bulk_many)(const KernelTable& k, const BulkInput& in, const uint8_t* blocks, int64_t block_stride,
                      int64_t block_count, float* scores);
    const char* bulk_kernel;
    // The table value a bulk score stands for, or null where the score cannot be inverted (cosine);
    // `reciprocal_bits`: precision of an approximate reciprocal in the score's transform (0: none).
    double (*bulk_value)(double score);
    int reciprocal_bits;
};

// The plain table sums of `count` code arrays (assemble_and_sum_f32_512's bits) for every metric.
void table_sums_many(const KernelTable& k, const AssembleInput& in, const uint8_t* codes, int64_t code_stride,
                     int64_t count, float* out);

// The name a table shows for a kernel: the core function (`euclidean_f32`), or the ext library's
// many-per-call form of it (`ostrel_euclidean_f32_many`, `_ids` for `form` "ids").
std::string kernel_label(Library library, const char* core_kernel, const char* form = "many");

const MetricKernels& kernels_of(Metric metric);
const char* metric_name(Metric metric);
bool parse_metric(const std::string& text, Metric* metric);
// The names in table order: metric_choices(", ", " or ") is "dot, l2 or cosine".
std::string metric_choices(const char* separator, const char* last_separator);

}  // namespace ostrel_search
