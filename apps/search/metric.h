// The metrics of the search program: one table row per metric holds everything the program needs
// to know about it (its name, key direction, and the library kernels of every path). The kernels are
// named in this table only, so moving the program onto other kernels with the same bits is one
// change here.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel_search {

enum class Metric { dot, l2, cosine };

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

struct MetricKernels {
    Metric metric;
    const char* name;  // as --metric spells it
    bool similarity;   // the score grows with similarity, so the key (smaller is better) is -score
    bool normalized;   // cosine: the dot product divided by the root of both squared magnitudes

    // Exact score of two vectors at a preferred width (the dense dispatcher's signature).
    float (*exact)(int32_t preferred_width, const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                   int32_t length);
    const char* exact_kernel;

    // Row `subspace` of a query's partial-sum table; the second form also stores the row's best entry
    // (largest for a similarity, smallest for a distance), the origin of the u16 entries.
    void (*table_row)(const float* codebook, int32_t subspace, int32_t sub_dim, int32_t centroids,
                      const float* query, int32_t query_offset, float* table);
    void (*table_row_best)(const float* codebook, int32_t subspace, int32_t sub_dim, int32_t centroids,
                           const float* query, int32_t query_offset, float* table, float* best);

    // The assemble path: the score of one code array (a distance for l2, a similarity otherwise), and
    // the plain table sum that the u16 values are checked against.
    float (*assemble)(const AssembleInput& in, const uint8_t* codes);
    const char* assemble_kernel;
    float (*table_sum)(const AssembleInput& in, const uint8_t* codes);

    // The bulk path: 32 scores that grow with similarity (l2: ~1 / (distance + 1)).
    void (*bulk)(const BulkInput& in, const uint8_t* block, float* scores);
    const char* bulk_kernel;
    // The table value a bulk score stands for, or null where the score cannot be inverted (cosine);
    // `reciprocal_bits`: precision of an approximate reciprocal in the score's transform (0: none).
    double (*bulk_value)(double score);
    int reciprocal_bits;
};

const MetricKernels& kernels_of(Metric metric);
const char* metric_name(Metric metric);
bool parse_metric(const std::string& text, Metric* metric);
// The names in table order: metric_choices(", ", " or ") is "dot, l2 or cosine".
std::string metric_choices(const char* separator, const char* last_separator);

}  // namespace ostrel_search
