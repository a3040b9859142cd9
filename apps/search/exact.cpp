/*
 * Scores float32 pairs and finds nearest neighbours by brute force. exact_search computes a
 * query's magnitude once, hands it to key() for each base row, and lets a TopK keep the k smallest
 * keys. Under the cosine the constructor prepares the base magnitudes, which the worker threads
 * then only read; the non-finite flag is the one member written while scoring. recall_at compares
 * two finished results.
 */
#include "exact.h"

#include <algorithm>
#include <cmath>

#include "topk.h"

namespace ostrel_search {

// Keeps a reference to base, so the matrix must outlive the scorer, and must not change, since the
// cosine magnitudes are computed once here.
ExactScorer::ExactScorer(const Matrix& base, Metric metric, int32_t preferred_width)
    : base_(base), kernels_(kernels_of(metric)), width_(preferred_width) {
    if (!kernels_.normalized) return;
    base_magnitudes_.resize(static_cast<size_t>(base.rows));
    for (size_t i = 0; i < base_magnitudes_.size(); ++i) base_magnitudes_[i] = magnitude_squared(base.row(i));
}

float ExactScorer::noted(float value) const {
    // Relaxed order is enough: the flag only goes from false to true and no other data depend on
    // it.
    if (!std::isfinite(value)) non_finite_.store(true, std::memory_order_relaxed);
    return value;
}

float ExactScorer::magnitude_squared(const float* v) const {
    if (!kernels_.normalized) return 0.0f;
    return noted(kernels_.exact(width_, v, 0, v, 0, base_.dim));
}

// For the cosine, a dot product of 3 with squared magnitudes 4 and 9 gives -3 / sqrt(36) = -0.5.
float ExactScorer::key(const float* query, float query_magnitude_squared, int32_t id) const {
    // Each base row is passed as its own pointer with offset 0, so no int32 offset grows with the set.
    const float* row = base_.row(static_cast<size_t>(id));
    const float score = noted(kernels_.exact(width_, query, 0, row, 0, base_.dim));
    if (!kernels_.normalized) return kernels_.similarity ? -score : score;
    const float base_magnitude = base_magnitudes_[static_cast<size_t>(id)];
    // Returns without noted(), so a zero vector is not reported as an overflow, which the 0 / 0
    // below would cause.
    if (query_magnitude_squared == 0.0f || base_magnitude == 0.0f) return kNoKey;
    return noted(-score / std::sqrt(query_magnitude_squared * base_magnitude));
}

Timing exact_search(const ExactScorer& scorer, const Matrix& queries, int32_t k, int threads, Neighbours* out,
                    bool quiet, const char* label) {
    out->rows = queries.rows;
    out->k = k;
    // Slots stay at -1 when a query yields fewer than k results.
    out->ids.assign(static_cast<size_t>(queries.rows) * static_cast<size_t>(k), -1);
    Progress progress(label, static_cast<size_t>(queries.rows), quiet);
    return parallel_for(
        static_cast<size_t>(queries.rows), 4, threads,
        [&](size_t begin, size_t end, int) {
            // One TopK serves the whole range and is cleared per query. Ranges write to separate
            // rows of out->ids, so no lock is needed.
            TopK top(static_cast<size_t>(k));
            for (size_t q = begin; q < end; ++q) {
                const float* query = queries.row(q);
                const float magnitude = scorer.magnitude_squared(query);
                top.clear();
                for (int32_t id = 0; id < scorer.base_count(); ++id) top.push(scorer.key(query, magnitude, id), id);
                const CandidateList best = top.sorted();
                int32_t* row = out->ids.data() + q * static_cast<size_t>(k);
                for (size_t i = 0; i < best.size(); ++i) row[i] = best[i].second;
            }
        },
        &progress);
}

// Position within the first k does not matter. Two queries with 9 and 8 hits at k = 10 give 17 /
// 20 = 0.85. Both inputs need at least k ids per row, and truth at least as many rows as found.
double recall_at(const Neighbours& found, const Neighbours& truth, int32_t k) {
    if (found.rows == 0) return 0.0;
    size_t hits = 0;
    for (size_t q = 0; q < static_cast<size_t>(found.rows); ++q) {
        const int32_t* f = found.row(q);
        const int32_t* t = truth.row(q);
        for (int32_t i = 0; i < k; ++i)
            if (std::find(t, t + k, f[i]) != t + k) ++hits;
    }
    return static_cast<double>(hits) / (static_cast<double>(found.rows) * k);
}

}  // namespace ostrel_search
