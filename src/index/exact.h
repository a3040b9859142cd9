// Exact scoring with the library's dense kernels, and brute-force search over all base vectors.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dataset.h"
#include "element_types.h"
#include "kernels.h"
#include "metric.h"
#include "parallel.h"
#include "topk.h"

namespace ostrel_search {

// The key of a pair that has no score: a zero-magnitude vector under the cosine. NaN ranks last in
// every top-k selection (topk.h).
constexpr float kNoKey = std::numeric_limits<float>::quiet_NaN();

// Exact scorer of one metric at one preferred width through one library's kernel table (core: 512 only
// where check_compatibility() says yes; ext: 512 on every CPU). key() is smaller-is-better: the squared
// distance for l2, the negated dot product or cosine otherwise. A non-finite score (data so large that
// the float sums overflow) is remembered for the report. The rows are float32, or f16 / bf16 patterns
// scored through the ext library's typed functions: every score against a float32 query is the float32
// one of the widened row, so the keys are those of a float32 scorer over the widened rows, bit for bit.
class ExactScorer {
  public:
    ExactScorer(const Matrix& base, Metric metric, int32_t preferred_width, Library library = Library::core);
    // `row_count` rows of `dim` f16 or bf16 patterns (`type`), row-major, the caller's (they must outlive
    // the scorer); the ext library's. Throws std::runtime_error in a build without it.
    ExactScorer(ElementType type, const uint16_t* rows, int32_t row_count, int32_t dim, Metric metric,
                int32_t preferred_width);
    // Squared magnitude of a query (dot_product_f32 of the vector with itself); 0 unless normalized.
    float magnitude_squared(const float* v) const;
    float key(const float* query, float query_magnitude_squared, int32_t id) const;
    // The key of base vector `id` from its exact score against a query.
    float key_of_score(float score, float query_magnitude_squared, int32_t id) const;
    // keys[k] = key(query, query_magnitude_squared, ids[k]), through one _ids call.
    void keys_of_ids(const float* query, float query_magnitude_squared, const int64_t* ids, int64_t count,
                     float* keys) const;
    // Exact scores of `count` queries at `queries` (row stride dim) against base rows [first, first + rows):
    // scores[i * stride + j], through one _many call.
    void scores_many(const float* queries, int64_t count, int32_t first, int32_t rows, float* scores,
                     int64_t stride) const;
    int32_t preferred_width() const { return width_; }
    int32_t base_count() const { return rows_; }
    const MetricKernels& kernels() const { return kernels_; }
    const KernelTable& library() const { return library_; }
    // Cosine: squared magnitude of each base vector (a zero one has no key); empty otherwise.
    const std::vector<float>& base_magnitudes() const { return base_magnitudes_; }
    bool saw_non_finite() const { return non_finite_.load(std::memory_order_relaxed); }
    void note_non_finite() const { non_finite_.store(true, std::memory_order_relaxed); }

  private:
    float noted(float value) const;

    const float* floats_ = nullptr;     // f32 rows
    const uint16_t* halves_ = nullptr;  // f16 / bf16 rows (null when there are none)
    decltype(&ostrel_dot_product_f16_ids) half_ids_ = nullptr;  // set for typed rows: the scorer's kind
    decltype(&ostrel_dot_product_f16_many) half_many_ = nullptr;
    int32_t rows_, dim_;
    const MetricKernels& kernels_;
    const KernelTable& library_;
    int32_t width_;
    std::vector<float> base_magnitudes_;
    mutable std::atomic<bool> non_finite_{false};
};

// The exact search's work: chunks of base rows of about kExactChunkBytes (at least kExactMinChunkRows
// rows, a multiple of kExactChunkRowMultiple: whole row tiles on every path), each staying in L2 while
// every block of kExactQueryBlock queries (a multiple of every path's query tile: 2, 3, 4, 6) passes
// over it through one _many call, so each base row is read from memory once per search, not once per
// query block. Each
// worker keeps a top-k per query over the chunks it took; the workers' lists are merged at the end
// (the order is total, so the result does not depend on which worker took which chunk). Queries run
// in groups of kExactQueryGroup, which bounds those lists to threads x kExactQueryGroup x k entries.
constexpr int64_t kExactChunkBytes = 256 * 1024;
constexpr int32_t kExactMinChunkRows = 16;
constexpr int32_t kExactChunkRowMultiple = 4;
constexpr int32_t kExactQueryBlock = 120;
constexpr size_t kExactQueryGroup = 16384;

// That work for any key type and scorer: `out` (and `keys`, when given) sized and filled by the caller
// with no-result entries; `score_block(tile, query, n, first, rows, top)` scores queries
// [query, query + n) against base rows [first, first + rows) in the worker's `tile` (a Tile, made by the
// worker on its first chunk) and pushes each query's keys into top[0..n). Queries run in groups of
// `group_size`; each group's lists are merged per query, the queries across the threads.
template <class Key, class Tile, class ScoreBlock>
Timing exact_search_in_chunks(size_t query_count, int32_t base_count, int32_t k, int32_t chunk_rows, size_t group_size,
                              int threads, bool quiet, const char* label, Neighbours* out, std::vector<Key>* keys,
                              const ScoreBlock& score_block) {
    const size_t kk = static_cast<size_t>(k);
    struct Worker {
        std::vector<TopKOf<Key>> top;
        Tile tile;
    };
    std::vector<std::unique_ptr<Worker>> workers(static_cast<size_t>(std::max(threads, 1)));
    const size_t groups = (query_count + group_size - 1) / group_size;
    Progress progress(label, static_cast<size_t>(base_count) * groups, quiet);
    const auto start = std::chrono::steady_clock::now();
    double cpu = 0.0;
    for (size_t group = 0; group < query_count; group += group_size) {
        const size_t group_count = std::min(group_size, query_count - group);
        const Timing part = parallel_for(
            static_cast<size_t>(base_count), static_cast<size_t>(chunk_rows), threads,
            [&](size_t begin, size_t end, int worker_index) {
                std::unique_ptr<Worker>& worker = workers[static_cast<size_t>(worker_index)];
                if (!worker) worker = std::make_unique<Worker>();
                if (worker->top.size() != group_count) worker->top.assign(group_count, TopKOf<Key>(kk));
                const auto first = static_cast<int32_t>(begin);
                const auto rows = static_cast<int32_t>(end - begin);
                for (size_t block = 0; block < group_count; block += kExactQueryBlock) {
                    const size_t n = std::min<size_t>(kExactQueryBlock, group_count - block);
                    score_block(worker->tile, group + block, n, first, rows, &worker->top[block]);
                }
            },
            groups == 1 ? &progress : nullptr);
        cpu += part.cpu;
        if (groups > 1) progress.update(static_cast<size_t>(base_count) * (group / group_size + 1));
        // The workers' lists of each query merged (and emptied for the next group), queries across the
        // threads: each query's merge is the same whichever thread runs it.
        const Timing merge = parallel_for(group_count, 16, threads, [&](size_t begin, size_t end, int) {
            for (size_t q = begin; q < end; ++q) {
                TopKOf<Key> merged(kk);
                for (const std::unique_ptr<Worker>& worker : workers)
                    if (worker && worker->top.size() == group_count) {
                        for (const auto& [key, id] : worker->top[q].sorted()) merged.push(key, id);
                        worker->top[q].clear();
                    }
                const CandidateListOf<Key> best = merged.sorted();
                for (size_t r = 0; r < best.size(); ++r) {
                    out->ids[(group + q) * kk + r] = best[r].second;
                    if (keys != nullptr) (*keys)[(group + q) * kk + r] = best[r].first;
                }
            }
        });
        cpu += merge.cpu;
    }
    Timing timing;
    timing.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timing.cpu = cpu;
    if (groups > 1) progress.finish(timing.wall);
    return timing;
}

// The k exact nearest base vectors of every query, best first (chunks of base rows across threads, each
// against every query block); with `keys`, their keys in the same layout.
Timing exact_search(const ExactScorer& scorer, const Matrix& queries, int32_t k, int threads, Neighbours* out,
                    bool quiet, const char* label, std::vector<float>* keys = nullptr);

// Mean over queries of |found[0..k) ∩ truth[0..k)| / k.
double recall_at(const Neighbours& found, const Neighbours& truth, int32_t k);

}  // namespace ostrel_search
