// Product quantization as an index: k-means codebooks trained on a sample (pq.h), every added vector
// encoded to one byte per subspace, and a query scored from its partial-sum table through the
// assemble or the u16 bulk path (pq_search.h), optionally re-ranked exactly. The same training,
// encoding, scan and rerank as the search program, so with the same data and settings the ids (and
// the reranked scores) are the program's bit for bit, whatever the thread count.
//
// The index keeps the added vectors beside their codes: the exact rerank scores them, and under the
// cosine the scan needs each vector's magnitude (a zero vector has no key).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dataset.h"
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
    // Throws std::invalid_argument when subspaces does not divide dim, or a setting is out of range.
    PqIndex(int32_t dim, Metric metric, const PqIndexSettings& settings);

    int32_t dim() const { return base_.dim; }
    Metric metric() const { return metric_; }
    const PqIndexSettings& settings() const { return settings_; }
    int64_t size() const { return base_.rows; }
    bool trained() const { return !codebook_.centroids.empty(); }

    // Trains the codebooks on a seeded sample of n vectors (at least 256); the index must be empty.
    void train(const Matrix& x, int threads);
    // Encodes and appends n vectors, ids size() .. size() + n - 1; needs train().
    void add(const Matrix& x, int threads);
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

    Matrix base_;
    Metric metric_;
    PqIndexSettings settings_;
    PqCodebook codebook_;
    PqCodes codes_;
    mutable std::mutex searcher_mutex_;
    mutable std::unique_ptr<Searcher> searcher_;  // built at the first search after a change
};

}  // namespace ostrel_search
