// The PQ scoring paths of one query, as a host engine drives the library:
//   table:    one builder call per subspace fills row m of the partial-sum table (256 entries);
//   assemble: assemble_and_sum_f32_512 (or pq_decoded_cosine_similarity_f32_512) per candidate;
//   bulk:     the rows quantized to u16, then one bulk_quantized_shuffle_*_f32_512 call per 32-vector block;
//   rerank:   the best R candidates of either path re-scored exactly.
// Every function here needs check_compatibility() to be true.
#pragma once

#include <cstdint>
#include <vector>

#include "exact.h"
#include "pq.h"
#include "topk.h"

namespace ostrel_search {

// u16 tables for the bulk scorers. Per subspace the row's best entry (largest dot product, smallest
// squared distance) is the origin and entries count away from it in steps of `step`:
//   q = round(|t - best| / step),  step = (largest row range) / floor(65535 / M),
// so every entry is <= floor(65535 / M) and a sum over M subspaces never saturates. The scorer's
// dequantized value v = S * delta + base then equals the table sum up to M * step / 2, with
// base = sum of the row best values and delta = +step (l2) or -step (dot, cosine).
struct QuantizedTables {
    std::vector<uint16_t> entries;  // M x 256, row stride 256
    float step = 0.0f;
    float delta = 0.0f;
    float base = 0.0f;
    float error_bound() const;  // M * step / 2
};
// `toward_larger`: entries below the row's largest value (dot, cosine) rather than above its smallest.
void quantize_rows(const float* rows, const float* row_best, int32_t subspaces, bool toward_larger,
                   QuantizedTables* out);

// Per-thread memory of one query's tables.
struct QueryScratch {
    std::vector<float> table;      // M x 256 partial sums
    std::vector<float> best;       // M row best values
    QuantizedTables quantized;
    float scores[kBlockNeighbours];
};

class PqSearcher {
  public:
    PqSearcher(const PqCodebook& codebook, const PqCodes& codes, Metric metric);
    QueryScratch make_scratch() const;

    // The partial-sum table from the plain builders (dot products for dot and cosine, else squared distances).
    void build_table(const float* query, QueryScratch* s) const;
    // The table from the best builders, then its u16 form.
    void build_quantized(const float* query, QueryScratch* s) const;

    // Approximate key (smaller is better) of every candidate into `top`.
    void scan_assemble(const float* query, float query_magnitude_squared, QueryScratch* s, TopK* top) const;
    void scan_bulk(const float* query, float query_magnitude_squared, QueryScratch* s, TopK* top) const;

    // Bulk scores of block b against the quantized tables already in `s`.
    void score_block(size_t b, float query_magnitude_squared, QueryScratch* s) const;
    // Table value of a candidate from the table already in `s` (assemble_and_sum_f32_512).
    float table_sum(size_t id, const QueryScratch& s) const;

    int32_t subspaces() const { return codebook_.subspaces; }
    size_t candidate_count() const { return static_cast<size_t>(codes_.count); }

  private:
    const PqCodebook& codebook_;
    const PqCodes& codes_;
    Metric metric_;
    std::vector<float> magnitudes_;        // cosine: squared magnitude of centroid c of subspace m
    QuantizedTables quantized_magnitudes_;  // cosine: their u16 form (origin the row's smallest)
};

// The exact key of each candidate, and the k best of them.
void rerank(const ExactScorer& scorer, const float* query, float query_magnitude_squared,
            const std::vector<std::pair<float, int32_t>>& candidates, int32_t k, int32_t* out);

// Largest difference between the value a bulk score stands for and the table sum of the same
// candidate, over every candidate of the given queries (dot and l2, whose scores can be inverted).
struct QuantizationCheck {
    double step = 0.0;        // largest step seen
    double bound = 0.0;       // largest M * step / 2 seen
    double max_error = 0.0;   // largest |v_bulk - table sum|
    double max_excess = 0.0;  // largest error beyond bound + float rounding allowance (0 when within)
    size_t compared = 0;
    bool within_bound() const { return max_excess == 0.0; }
};
QuantizationCheck check_quantization(const PqSearcher& searcher, const Matrix& queries, size_t query_count,
                                     Metric metric);

}  // namespace ostrel_search
