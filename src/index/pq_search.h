// The PQ scoring paths of one query, as a host engine drives the library (the kernels of each
// metric are named in metric.cpp, the library's functions in kernels.cpp):
//   table:    the whole partial-sum table of a query (M rows of 256 entries) in one call;
//   assemble: the table sums (or decoded cosines) of kScanChunk candidates per call;
//   bulk:     the rows quantized to u16, then the bulk scores of kScanChunk / 32 blocks per call;
//   rerank:   the best R candidates of either path re-scored exactly, by id, in one call.
// Under the cosine a zero query or a zero base vector has no key (kNoKey) in every path.
// Every function here needs a library whose every path runs on this CPU (runs_every_path()).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "exact.h"
#include "pq.h"
#include "topk.h"

namespace ostrel_search {

// u16 tables for the bulk scorers. Per subspace the row's best entry (largest dot product, smallest
// squared distance) is the origin and entries count away from it in steps of `step`:
//   q = round(|t - best| / step),  step = (largest row range) / floor(65535 / M),
// so every entry is <= floor(65535 / M) and a sum over M subspaces never saturates (M <= 65535). The
// scorer's dequantized value v = S * delta + base then equals the table sum up to M * step / 2, with
// base = sum of the row best values and delta = +step (l2) or -step (dot, cosine).
struct QuantizedTables {
    std::vector<uint16_t> entries;  // M x 256, row stride 256
    float step = 0.0f;
    float delta = 0.0f;
    float base = 0.0f;
    bool finite = true;  // step and base are finite numbers (false when a table overflowed)
    float error_bound() const;  // M * step / 2
};
// `toward_larger`: entries below the row's largest value (dot, cosine) rather than above its smallest.
void quantize_rows(const float* rows, const float* row_best, int32_t subspaces, bool toward_larger,
                   QuantizedTables* out);

// Candidates scored per call on the assemble and bulk paths: 4 KiB of scores, in L1 while they are
// pushed into the top-k.
constexpr size_t kScanChunk = 1024;

// Per-thread memory of one query's tables.
struct QueryScratch {
    std::vector<float> table;      // M x 256 partial sums
    std::vector<float> best;       // M row best values
    QuantizedTables quantized;
    std::vector<float> scores;     // kScanChunk scores
};

// What went non-finite while scoring (for the report's warnings).
struct NonFinite {
    bool table = false;  // a partial-sum table entry
    bool step = false;   // a quantization step or base
};

class PqSearcher {
  public:
    // The metric, and under the cosine the base magnitudes, come from the exact scorer.
    PqSearcher(const PqCodebook& codebook, const PqCodes& codes, const ExactScorer& scorer);
    QueryScratch make_scratch() const;

    // The partial-sum table from the plain builders (dot products for dot and cosine, else squared distances).
    void build_table(const float* query, QueryScratch* s) const;
    // The table from the best builders, then its u16 form.
    void build_quantized(const float* query, QueryScratch* s) const;

    // Approximate key (smaller is better) of every candidate into `top`.
    void scan_assemble(const float* query, float query_magnitude_squared, QueryScratch* s, TopK* top) const;
    void scan_bulk(const float* query, float query_magnitude_squared, QueryScratch* s, TopK* top) const;

    // Bulk scores of block b against the quantized tables already in `s`, into s->scores[0, 32).
    void score_block(size_t b, float query_magnitude_squared, QueryScratch* s) const;
    // Table value of a candidate from the table already in `s` (the table sum).
    float table_sum(size_t id, const QueryScratch& s) const;

    const MetricKernels& kernels() const { return kernels_; }
    int32_t subspaces() const { return codebook_.subspaces; }
    size_t candidate_count() const { return static_cast<size_t>(codes_.count); }
    NonFinite non_finite() const { return {non_finite_table_.load(), non_finite_step_.load()}; }

  private:
    // Under the cosine: no candidate has a key for a zero query, and a zero base vector has none.
    bool no_keys(float query_magnitude_squared) const {
        return kernels_.normalized && query_magnitude_squared == 0.0f;
    }
    bool has_key(size_t id) const { return !kernels_.normalized || base_magnitudes_[id] != 0.0f; }
    void push_no_keys(TopK* top) const;
    BulkInput bulk_input(float query_magnitude_squared, const QueryScratch& s) const;
    void note_table(const QueryScratch& s) const;

    const PqCodebook& codebook_;
    const PqCodes& codes_;
    const MetricKernels& kernels_;
    const KernelTable& library_;
    std::vector<const float*> books_;  // codebook of subspace m
    const std::vector<float>& base_magnitudes_;
    std::vector<float> magnitudes_;        // cosine: squared magnitude of centroid c of subspace m
    QuantizedTables quantized_magnitudes_;  // cosine: their u16 form (origin the row's smallest)
    mutable std::atomic<bool> non_finite_table_{false}, non_finite_step_{false};
};

// One worker's buffers for rerank_best, reused across its queries; k is the depth of the result.
struct RerankScratch {
    explicit RerankScratch(size_t k) : top(k) {}
    std::vector<int64_t> ids;
    std::vector<float> keys;
    TopK top;
};
// The exact key of each candidate (one _ids call), and the k best of them by that key, best first.
CandidateList rerank_best(const ExactScorer& scorer, const float* query, float query_magnitude_squared,
                          const CandidateList& candidates, RerankScratch* s);

// The difference between the value a bulk score stands for and the table sum of the same candidate,
// over every candidate of the given queries (dot and l2, whose scores can be inverted). Each candidate
// is checked against its limit: its query's bound M * step / 2 plus an allowance for float rounding
// (and the approximate reciprocal's error); `worst` is the candidate closest to (or furthest beyond)
// its limit, so that `within` can be verified from the figures printed.
struct QuantizationCheck {
    double step = 0.0;       // largest step seen
    double bound = 0.0;      // largest M * step / 2 seen
    double max_error = 0.0;  // largest |v_bulk - table sum|
    struct {
        double error = 0.0, bound = 0.0, allowance = 0.0;
        double limit() const { return bound + allowance; }
    } worst;
    double max_excess = -1.0;  // largest error - limit (<= 0 when within)
    bool finite = true;        // every bound and error was a finite number; otherwise nothing was checked
    size_t compared = 0;
    bool checked() const { return compared > 0 && finite; }
    bool within_bound() const { return checked() && max_excess <= 0.0; }
};
QuantizationCheck check_quantization(const PqSearcher& searcher, const Matrix& queries, size_t query_count);

}  // namespace ostrel_search
