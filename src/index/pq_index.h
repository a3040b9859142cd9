// Product quantization as an index: k-means codebooks trained on a sample (pq.h), every added vector
// encoded to one byte per subspace, and a query scored from its partial-sum table through the
// assemble or the u16 bulk path (pq_search.h), optionally re-ranked exactly. The same training,
// encoding, scan and rerank as the search program, so with the same data and settings the ids (and
// the reranked scores) are the program's bit for bit, whatever the thread count.
//
// The index keeps the added vectors beside their codes: the exact rerank scores them, and under the
// cosine the scan needs each vector's magnitude (a zero vector has no key). It keeps them as float32 or
// as f16 / bf16 patterns (half the bytes): such rows are trained on and encoded as their exactly widened
// float32 values and reranked by the typed kernels, so the index is the float32 one of the widened rows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataset.h"
#include "element_types.h"
#include "exact.h"
#include "index_common.h"
#include "pq.h"
#include "pq_search.h"

namespace ostrel_search {

struct PqIndexSettings {
    int32_t subspaces = 32;
    int32_t sample = 16384;  // training vectors drawn from train()'s input (at most all of them)
    int32_t iterations = 8;
    uint64_t seed = 1;
};

// Which scan scores the candidates: the float table sums (or decoded cosines), or the u16 bulk scores.
enum class PqScan { assemble, bulk };

class PqIndex {
  public:
    // Throws std::invalid_argument when subspaces does not divide dim, a setting is out of range, or the
    // type is not f32, f16 or bf16.
    PqIndex(int32_t dim, Metric metric, const PqIndexSettings& settings, ElementType type = ElementType::f32);

    int32_t dim() const { return base_.dim; }
    Metric metric() const { return metric_; }
    ElementType element_type() const { return type_; }
    const PqIndexSettings& settings() const { return settings_; }
    int64_t size() const { return codes_.count; }
    bool trained() const { return !codebook_.centroids.empty(); }

    // Trains the codebooks on a seeded sample of n vectors (at least 256); the index must be empty.
    void train(const Matrix& x, int threads);
    // Encodes and appends n vectors, ids size() .. size() + n - 1; needs train(). f32 indexes only.
    void add(const Matrix& x, int threads);
    // The same for n rows of the index's f16 / bf16 patterns (any alignment; every value finite).
    void train_halves(const uint16_t* x, int64_t n, int threads);
    void add_halves(const uint16_t* x, int64_t n, int threads);
    // The out.k best of every query by the scan's approximate key; with rerank > 0, the best `rerank` of
    // them re-scored exactly (rerank >= out.k). Distances: the scan's scores (assemble: the approximate
    // squared distance for l2, the approximate dot product or cosine otherwise; bulk: the u16 scores,
    // larger is nearer for every metric), or after a rerank the exact ones, as FlatIndex reports them.
    void search(const Matrix& queries, PqScan scan, int32_t rerank, int threads, const ResultsOut& out) const;

    void save(const std::string& path) const;
    static std::unique_ptr<PqIndex> load(const std::string& path);

  private:
    struct Searcher {
        ExactScorer scorer;
        PqSearcher pq;
        Searcher(const PqIndex& index);
    };
    const Searcher& searcher() const;

    void add_encoded(const Matrix& x, const uint16_t* halves, int threads);

    Matrix base_;                   // f32 rows (dim always set)
    std::vector<uint16_t> halves_;  // f16 / bf16 rows
    Metric metric_;
    ElementType type_;
    PqIndexSettings settings_;
    PqCodebook codebook_;
    PqCodes codes_;
    mutable std::mutex searcher_mutex_;
    mutable std::unique_ptr<Searcher> searcher_;  // built at the first search after a change
};

}  // namespace ostrel_search
