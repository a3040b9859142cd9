/*
 * Scores queries against base rows and finds each query's k nearest by exhaustive search. An
 * ExactScorer picks its kernels once for the metric and element type, then turns raw scores into
 * keys for which smaller is nearer. exact_search takes the query magnitudes first, then scores
 * blocks of queries against chunks of rows into a tile and feeds each tile row to that query's
 * top-k. Non-finite values are noted on the scorer, not thrown, so a search runs on past them.
 */
#include "exact.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "topk.h"

namespace ostrel_search {

// Keeps a pointer into base.data, not a copy, so `base` must outlive the scorer and not be
// resized.
ExactScorer::ExactScorer(const Matrix& base, Metric metric, int32_t preferred_width, Library library)
    : floats_(base.data.data()), rows_(base.rows), dim_(base.dim), kernels_(kernels_of(metric)),
      library_(ostrel_search::kernels(library)), width_(preferred_width) {
    if (!kernels_.normalized) return;
    base_magnitudes_.resize(static_cast<size_t>(base.rows));
    // magnitude_squared reads the kernels, width and dimension, all set by the initializer list
    // before this runs.
    for (size_t i = 0; i < base_magnitudes_.size(); ++i) base_magnitudes_[i] = magnitude_squared(base.row(i));
}

ExactScorer::ExactScorer(ElementType type, const uint16_t* rows, int32_t row_count, int32_t dim, Metric metric,
                         int32_t preferred_width)
    : halves_(rows), rows_(row_count), dim_(dim), kernels_(kernels_of(metric)),
      library_(ostrel_search::kernels(Library::ext)), width_(preferred_width) {
    if (!is_half(type))
        throw std::logic_error("ExactScorer: typed rows are f16 or bf16");
#if OSTREL_SEARCH_HAVE_EXT
    const bool f16 = type == ElementType::f16, l2 = metric == Metric::l2;
    // Any metric but l2 takes the dot-product kernels; for a normalized one, key_of_score divides
    // by the magnitudes afterwards.
    half_ids_ = f16 ? (l2 ? ostrel_euclidean_f16_ids : ostrel_dot_product_f16_ids)
                    : (l2 ? ostrel_euclidean_bf16_ids : ostrel_dot_product_bf16_ids);
    half_many_ = f16 ? (l2 ? ostrel_euclidean_f16_many : ostrel_dot_product_f16_many)
                     : (l2 ? ostrel_euclidean_bf16_many : ostrel_dot_product_bf16_many);
    if (!kernels_.normalized) return;
    // The widened row's float32 dot product with itself, as the float32 scorer's magnitude of it.
    const auto self_dot = f16 ? ostrel_dot_product_f16 : ostrel_dot_product_bf16;
    base_magnitudes_.resize(static_cast<size_t>(row_count));
    for (size_t i = 0; i < base_magnitudes_.size(); ++i) {
        const uint16_t* row = rows + i * static_cast<size_t>(dim);
        base_magnitudes_[i] = noted(self_dot(preferred_width, row, 0, row, 0, dim));
    }
#endif
}

// Returns the value unchanged, so it can wrap an expression in place; a NaN or infinity only
// leaves a note.
float ExactScorer::noted(float value) const {
    if (!std::isfinite(value)) note_non_finite();
    return value;
}

float ExactScorer::magnitude_squared(const float* v) const {
    // Callers can ask for a magnitude under any metric: where keys do not use it, this costs no
    // kernel call.
    if (!kernels_.normalized) return 0.0f;
    float m;
    library_.dot_many(width_, v, 0, 1, v, 0, 1, dim_, &m, 1);
    return noted(m);
}

// Negating similarities makes smaller better for every metric. For cosine, a score of 6 with
// squared magnitudes 4 and 9 gives -6 / sqrt(36) = -1, the key of two parallel vectors.
float ExactScorer::key_of_score(float score, float query_magnitude_squared, int32_t id) const {
    noted(score);
    if (!kernels_.normalized) return kernels_.similarity ? -score : score;
    const float base_magnitude = base_magnitudes_[static_cast<size_t>(id)];
    // A zero vector has no direction, so the pair gets kNoKey and the division by zero below is
    // never reached.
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
    // `keys` first receives the raw scores, and the loop below turns them into keys in place. The
    // ids also index the base magnitudes, so each must name an existing row.
    if (half_ids_ != nullptr) half_ids_(width_, query, halves_, dim_, ids, count, dim_, keys);
    else (library_.*kernels_.exact_ids)(width_, query, floats_, dim_, ids, count, dim_, keys);
    for (int64_t k = 0; k < count; ++k)
        keys[k] = key_of_score(keys[k], query_magnitude_squared, static_cast<int32_t>(ids[k]));
}

void ExactScorer::scores_many(const float* queries, int64_t count, int32_t first, int32_t rows, float* scores,
                              int64_t stride) const {
    // The offset counts elements and is formed in size_t, since row 3,000,000 at dim 784 already
    // starts beyond the int32_t range.
    const size_t at = static_cast<size_t>(first) * static_cast<size_t>(dim_);
    if (half_many_ != nullptr) half_many_(width_, queries, dim_, count, halves_ + at, dim_, rows, dim_, scores, stride);
    else (library_.*kernels_.exact_many)(width_, queries, dim_, count, floats_ + at, dim_, rows, dim_, scores, stride);
}

namespace {

// Pushes the keys of `count` scores of base rows first, first + 1, ... into `top` (for l2 and dot the
// key is the score up to its sign); false when a score is not finite.
bool push_scores(const float* scores, int32_t count, int32_t first, bool similarity, TopK* top) {
    // The flag is gathered with OR instead of a branch per score, and the caller makes one note
    // for the whole run.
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
    const size_t kk = static_cast<size_t>(k), query_count = static_cast<size_t>(queries.rows);
    out->rows = queries.rows;
    out->k = k;
    // Slots start as -1, and their keys as kNoKey, so one that receives no neighbour cannot pass
    // for base row 0.
    out->ids.assign(query_count * kk, -1);
    if (keys != nullptr) keys->assign(out->ids.size(), kNoKey);
    const int64_t row_bytes = static_cast<int64_t>(queries.dim) * static_cast<int64_t>(sizeof(float));
    // Dividing before multiplying rounds the row count down to a multiple of
    // kExactChunkRowMultiple; the inner max avoids dividing by zero at dim 0.
    const int64_t fitting = kExactChunkBytes / std::max<int64_t>(row_bytes, 1) / kExactChunkRowMultiple * kExactChunkRowMultiple;
    // The minimum is applied last, so chunk_rows can exceed the base count. It serves as the
    // tile's stride, while `rows` in score_block says how many scores are valid.
    const auto chunk_rows = static_cast<int32_t>(
        std::max<int64_t>(kExactMinChunkRows, std::min<int64_t>(fitting, std::max(scorer.base_count(), 1))));
    std::vector<float> magnitudes(query_count);
    for (size_t i = 0; i < query_count; ++i) magnitudes[i] = scorer.magnitude_squared(queries.row(i));
    // The key of key_of_score, inline for the metrics without magnitudes (the hot loop's common case).
    const bool normalized = scorer.kernels().normalized, similarity = scorer.kernels().similarity;
    // Cosine: a key's exact value costs a square root and a division (about the dot product's own time at
    // d = 784 on avx2), so once a query's top-k is full of numbers a pair is first bounded by
    // -score * (1 / sqrt(q)) * (1 / sqrt(b)), within 4 single roundings of the exact key (relative 3e-7):
    // a bound above the worst kept key by more than 1e-5 of its size cannot get in. Magnitudes outside
    // [1e-18, 1e18] (the product could leave the normal range) get a NaN scale: always the exact key.
    const auto scale_of = [](float magnitude) {
        // A zero magnitude also falls outside the range, so its pairs reach key_of_score and get
        // kNoKey there.
        return magnitude >= 1e-18f && magnitude <= 1e18f ? static_cast<float>(1.0 / std::sqrt(static_cast<double>(magnitude)))
                                                         : std::numeric_limits<float>::quiet_NaN();
    };
    std::vector<float> base_scales;
    if (normalized)
        for (const float m : scorer.base_magnitudes()) base_scales.push_back(scale_of(m));
    const auto score_block = [&](std::vector<float>& tile, size_t query, size_t n, int32_t first, int32_t rows, TopK* tops) {
        // The tile is allocated on first use and kept for later blocks. It has room for
        // kExactQueryBlock queries, so n must not exceed that.
        if (tile.empty()) tile.resize(static_cast<size_t>(kExactQueryBlock) * static_cast<size_t>(chunk_rows));
        scorer.scores_many(queries.row(query), static_cast<int64_t>(n), first, rows, tile.data(), chunk_rows);
        for (size_t i = 0; i < n; ++i) {
            const float* scores = tile.data() + i * static_cast<size_t>(chunk_rows);
            TopK& top = tops[i];
            if (normalized) {
                const float query_magnitude = magnitudes[query + i];
                const float query_scale = scale_of(query_magnitude);
                for (int32_t j = 0; j < rows; ++j) {
                    // Read again for each row, because a push in this loop can tighten the limit.
                    const float worst = top.worst_kept();
                    // A non-finite score skips the bound so that it reaches key_of_score, which
                    // notes it.
                    if (std::isfinite(scores[j])) {
                        const float bound = -scores[j] * query_scale * base_scales[static_cast<size_t>(first + j)];
                        // A score of 3 with scales 1/2 and 1/3 gives a bound of -0.5; less the
                        // slack it is -0.500005, above a worst key of -0.8, so the pair is
                        // skipped. A NaN on either side makes the test false and leads to the
                        // exact key. The 1e-30 leaves some slack when the bound is 0.
                        if (bound - 1e-5f * std::fabs(bound) - 1e-30f > worst) continue;
                    }
                    const float key = scorer.key_of_score(scores[j], query_magnitude, first + j);
                    if (top.admits_next(key)) top.push(key, first + j);
                }
            } else if (!push_scores(scores, rows, first, similarity, &top)) {
                scorer.note_non_finite();
            }
        }
    };
    return exact_search_in_chunks<float, std::vector<float>>(query_count, scorer.base_count(), k, chunk_rows,
                                                             kExactQueryGroup, threads, quiet, label, out, keys,
                                                             score_block);
}

// Counts the found ids that occur anywhere in the first k true ones, so order within the k does
// not matter: 950 hits for 100 queries at k = 10 give 0.95. `truth` needs at least as many rows as
// `found`, and both need k ids per row.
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
