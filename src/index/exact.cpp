#include "exact.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "topk.h"

namespace ostrel_search {

ExactScorer::ExactScorer(const Matrix& base, Metric metric, int32_t preferred_width, Library library)
    : base_(base), kernels_(kernels_of(metric)), library_(ostrel_search::kernels(library)), width_(preferred_width) {
    if (!kernels_.normalized) return;
    base_magnitudes_.resize(static_cast<size_t>(base.rows));
    for (size_t i = 0; i < base_magnitudes_.size(); ++i) base_magnitudes_[i] = magnitude_squared(base.row(i));
}

float ExactScorer::noted(float value) const {
    if (!std::isfinite(value)) note_non_finite();
    return value;
}

float ExactScorer::magnitude_squared(const float* v) const {
    if (!kernels_.normalized) return 0.0f;
    float m;
    library_.dot_many(width_, v, 0, 1, v, 0, 1, base_.dim, &m, 1);
    return noted(m);
}

float ExactScorer::key_of_score(float score, float query_magnitude_squared, int32_t id) const {
    noted(score);
    if (!kernels_.normalized) return kernels_.similarity ? -score : score;
    const float base_magnitude = base_magnitudes_[static_cast<size_t>(id)];
    if (query_magnitude_squared == 0.0f || base_magnitude == 0.0f) return kNoKey;
    return noted(-score / std::sqrt(query_magnitude_squared * base_magnitude));
}

float ExactScorer::key(const float* query, float query_magnitude_squared, int32_t id) const {
    const int64_t ids[1] = {id};
    float key;
    keys_of_ids(query, query_magnitude_squared, ids, 1, &key);
    return key;
}

void ExactScorer::keys_of_ids(const float* query, float query_magnitude_squared, const int64_t* ids, int64_t count,
                              float* keys) const {
    (library_.*kernels_.exact_ids)(width_, query, base_.data.data(), base_.dim, ids, count, base_.dim, keys);
    for (int64_t k = 0; k < count; ++k)
        keys[k] = key_of_score(keys[k], query_magnitude_squared, static_cast<int32_t>(ids[k]));
}

void ExactScorer::scores_many(const float* queries, int64_t count, int32_t first, int32_t rows, float* scores,
                              int64_t stride) const {
    (library_.*kernels_.exact_many)(width_, queries, base_.dim, count, base_.row(static_cast<size_t>(first)),
                                    base_.dim, rows, base_.dim, scores, stride);
}

namespace {

// Pushes the keys of `count` scores of base rows first, first + 1, ... into `top` (for l2 and dot the
// key is the score up to its sign); false when a score is not finite.
bool push_scores(const float* scores, int32_t count, int32_t first, bool similarity, TopK* top) {
    uint32_t non_finite = 0;
    top->push_in_id_order(static_cast<size_t>(count), static_cast<size_t>(first), [&](size_t j) {
        uint32_t bits;
        std::memcpy(&bits, &scores[j], sizeof bits);
        non_finite |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);  // exponent all ones
        return similarity ? -scores[j] : scores[j];
    });
    return non_finite == 0;
}

}  // namespace

Timing exact_search(const ExactScorer& scorer, const Matrix& queries, int32_t k, int threads, Neighbours* out,
                    bool quiet, const char* label, std::vector<float>* keys) {
    const size_t kk = static_cast<size_t>(k);
    out->rows = queries.rows;
    out->k = k;
    out->ids.assign(static_cast<size_t>(queries.rows) * kk, -1);
    if (keys != nullptr) keys->assign(out->ids.size(), kNoKey);
    Progress progress(label, static_cast<size_t>(queries.rows), quiet);
    // The key of key_of_score, inline for the metrics without magnitudes (the hot loop's common case).
    const bool normalized = scorer.kernels().normalized, similarity = scorer.kernels().similarity;
    return parallel_for(
        static_cast<size_t>(queries.rows), kExactQueryBlock, threads,
        [&](size_t begin, size_t end, int) {
            const size_t n = end - begin;
            std::vector<float> tile(n * kExactRowTile), magnitudes(n);
            std::vector<TopK> top(n, TopK(kk));
            for (size_t i = 0; i < n; ++i) magnitudes[i] = scorer.magnitude_squared(queries.row(begin + i));
            for (int32_t first = 0; first < scorer.base_count(); first += kExactRowTile) {
                const int32_t rows = std::min(kExactRowTile, scorer.base_count() - first);
                scorer.scores_many(queries.row(begin), static_cast<int64_t>(n), first, rows, tile.data(), kExactRowTile);
                for (size_t i = 0; i < n; ++i) {
                    const float* scores = tile.data() + i * kExactRowTile;
                    if (normalized) {
                        for (int32_t j = 0; j < rows; ++j) {
                            const float key = scorer.key_of_score(scores[j], magnitudes[i], first + j);
                            if (top[i].admits_next(key)) top[i].push(key, first + j);
                        }
                    } else if (!push_scores(scores, rows, first, similarity, &top[i])) {
                        scorer.note_non_finite();
                    }
                }
            }
            for (size_t i = 0; i < n; ++i) {
                const CandidateList best = top[i].sorted();
                for (size_t r = 0; r < best.size(); ++r) {
                    out->ids[(begin + i) * kk + r] = best[r].second;
                    if (keys != nullptr) (*keys)[(begin + i) * kk + r] = best[r].first;
                }
            }
        },
        &progress);
}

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
