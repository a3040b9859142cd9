// Exact search over every stored vector: the search program's exact path (exact.h) as an index that
// vectors are added to, searched, saved and loaded. Results are the program's bit for bit: the ext
// library's kernels at preferred width 512 (the same bits on every CPU), the total top-k order of
// topk.h, whatever the thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dataset.h"
#include "exact.h"
#include "index_common.h"

namespace ostrel_search {

class FlatIndex {
  public:
    // Throws std::invalid_argument for a dimension outside 1 .. kMaxFileDimension.
    FlatIndex(int32_t dim, Metric metric);

    int32_t dim() const { return base_.dim; }
    Metric metric() const { return metric_; }
    int64_t size() const { return base_.rows; }
    const Matrix& vectors() const { return base_; }

    // Appends n vectors (row-major, dim floats each) with ids size() .. size() + n - 1.
    void add(const float* x, int64_t n);
    // The out.k best stored vectors of every query (queries.dim == dim()), on up to `threads` threads.
    // const methods may run at the same time as each other, never at the same time as add().
    void search(const Matrix& queries, int threads, const ResultsOut& out) const;

    void save(const std::string& path) const;
    static std::unique_ptr<FlatIndex> load(const std::string& path);

  private:
    const ExactScorer& scorer() const;

    Matrix base_;
    Metric metric_;
    // Built at the first search after an add (the cosine's base magnitudes cover every vector).
    mutable std::mutex scorer_mutex_;
    mutable std::unique_ptr<ExactScorer> scorer_;
};

}  // namespace ostrel_search
