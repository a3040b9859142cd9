/*
 * Runs the exact search in batches: a worker takes a range of queries, scores it against one tile
 * of consecutive base rows per kernel call, turns the raw scores into keys and feeds one TopK per
 * query. After the last tile the sorted lists go to the queries' own slots in the output, so
 * workers need no lock. Base magnitudes are computed before the workers start and are read-only
 * from then on. Non-finite values are collected per range and merged at its end.
 */
#include "exact_many.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "topk.h"

namespace ostrel_search {

std::vector<float> magnitudes_squared(const KernelTable& kernels, const Matrix& m, int32_t preferred_width) {
    std::vector<float> out(static_cast<size_t>(m.rows));
    // Each call scores one row against itself, a 1 x 1 batch, so the strides between rows are 0
    // and the output is a single float.
    for (size_t i = 0; i < out.size(); ++i)
        kernels.dot_many(preferred_width, m.row(i), 0, 1, m.row(i), 0, 1, m.dim, &out[i], 1);
    return out;
}

// Smaller keys are better for each metric, hence the negations. The magnitudes matter for the
// cosine alone, so other callers may pass 0.
float exact_key(Metric metric, float score, float query_magnitude_squared, float base_magnitude_squared) {
    switch (metric) {
        case Metric::l2: return score;
        case Metric::dot: return -score;
        case Metric::cosine:
            if (query_magnitude_squared == 0.0f || base_magnitude_squared == 0.0f)
                return std::numeric_limits<float>::quiet_NaN();
            return -score / std::sqrt(query_magnitude_squared * base_magnitude_squared);
    }
    return score;
}

void exact_search_many(const KernelTable& kernels, const Matrix& base, const Matrix& queries, Metric metric,
                       int32_t preferred_width, int32_t k, int threads, ExactTopK* out, Progress* progress) {
    const size_t kk = static_cast<size_t>(k);
    out->ids.rows = queries.rows;
    out->ids.k = k;
    // Ranks that no base row fills keep id -1 and a NaN key.
    out->ids.ids.assign(static_cast<size_t>(queries.rows) * kk, -1);
    out->keys.assign(static_cast<size_t>(queries.rows) * kk, std::numeric_limits<float>::quiet_NaN());
    const bool cosine = metric == Metric::cosine;
    const std::vector<float> base_magnitudes = cosine ? magnitudes_squared(kernels, base, preferred_width)
                                                      : std::vector<float>();
    // The cosine also uses the dot kernel; exact_key divides by the magnitudes afterwards.
    const auto score_many = metric == Metric::l2 ? kernels.euclidean_many : kernels.dot_many;
    std::atomic<bool> non_finite{false};
    // Tested once here, because the workers look only at scores and query magnitudes.
    for (const float m : base_magnitudes)
        if (!std::isfinite(m)) non_finite = true;
    parallel_for(
        static_cast<size_t>(queries.rows), kExactQueryBlock, threads,
        [&](size_t begin, size_t end, int) {
            const size_t n = end - begin;
            // Each query owns a stretch of kExactRowTile floats, even when the last tile is
            // narrower. With 1000 base rows the tiles hold 512 and 488 rows.
            std::vector<float> tile(n * kExactRowTile);
            std::vector<TopK> top(n, TopK(kk));
            std::vector<float> query_magnitudes(n, 0.0f);
            // A local flag keeps the inner loop from writing to the shared atomic for each pair.
            bool saw_non_finite = false;
            if (cosine)
                for (size_t i = 0; i < n; ++i) {
                    const float* q = queries.row(begin + i);
                    kernels.dot_many(preferred_width, q, 0, 1, q, 0, 1, queries.dim, &query_magnitudes[i], 1);
                    saw_non_finite |= !std::isfinite(query_magnitudes[i]);
                }
            for (int32_t first = 0; first < base.rows; first += kExactRowTile) {
                const int32_t rows = std::min(kExactRowTile, base.rows - first);
                // The base pointer moves with the tile, so offsets inside the call stay small
                // however large the set is.
                score_many(preferred_width, queries.row(begin), queries.dim, static_cast<int64_t>(n),
                           base.row(static_cast<size_t>(first)), base.dim, rows, base.dim, tile.data(), kExactRowTile);
                for (size_t i = 0; i < n; ++i) {
                    const float* scores = tile.data() + i * kExactRowTile;
                    for (int32_t j = 0; j < rows; ++j) {
                        // Tests the raw score and not the key, since the NaN key of a zero vector
                        // under the cosine is no overflow.
                        saw_non_finite |= !std::isfinite(scores[j]);
                        const float bm = cosine ? base_magnitudes[static_cast<size_t>(first + j)] : 0.0f;
                        // The tile column becomes a global id: column 3 of the tile starting at
                        // 512 is base row 515.
                        top[i].push(exact_key(metric, scores[j], query_magnitudes[i], bm), first + j);
                    }
                }
            }
            for (size_t i = 0; i < n; ++i) {
                const auto best = top[i].sorted();
                for (size_t r = 0; r < best.size(); ++r) {
                    out->keys[(begin + i) * kk + r] = best[r].first;
                    out->ids.ids[(begin + i) * kk + r] = best[r].second;
                }
            }
            if (saw_non_finite) non_finite = true;
        },
        progress);
    // Read after parallel_for, when the ranges have merged their flags.
    out->non_finite = non_finite;
}

}  // namespace ostrel_search
