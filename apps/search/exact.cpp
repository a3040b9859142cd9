#include "exact.h"

#include <algorithm>
#include <cmath>

#include <ostrel_simd.h>

#include "parallel.h"
#include "topk.h"

namespace ostrel_search {

const char* metric_name(Metric metric) {
    switch (metric) {
        case Metric::dot: return "dot";
        case Metric::l2: return "l2";
        case Metric::cosine: return "cosine";
    }
    return "?";
}

bool parse_metric(const std::string& text, Metric* metric) {
    if (text == "dot") *metric = Metric::dot;
    else if (text == "l2") *metric = Metric::l2;
    else if (text == "cosine") *metric = Metric::cosine;
    else return false;
    return true;
}

ExactScorer::ExactScorer(const Matrix& base, Metric metric, int32_t preferred_width)
    : base_(base), metric_(metric), width_(preferred_width) {
    if (metric_ == Metric::cosine) {
        base_magnitudes_.resize(static_cast<size_t>(base.rows));
        for (size_t i = 0; i < base_magnitudes_.size(); ++i) base_magnitudes_[i] = magnitude_squared(base.row(i));
    }
}

float ExactScorer::magnitude_squared(const float* v) const {
    return dot_product_f32(width_, v, 0, v, 0, base_.dim);
}

float ExactScorer::key(const float* query, float query_magnitude_squared, int32_t id) const {
    // Each base row is passed as its own pointer with offset 0, so no int32 offset grows with the set.
    const float* row = base_.row(static_cast<size_t>(id));
    switch (metric_) {
        case Metric::l2: return euclidean_f32(width_, query, 0, row, 0, base_.dim);
        case Metric::dot: return -dot_product_f32(width_, query, 0, row, 0, base_.dim);
        case Metric::cosine:
            return -dot_product_f32(width_, query, 0, row, 0, base_.dim) /
                   std::sqrt(query_magnitude_squared * base_magnitudes_[static_cast<size_t>(id)]);
    }
    return 0.0f;
}

double exact_search(const ExactScorer& scorer, const Matrix& queries, int32_t k, int threads, Neighbours* out,
                    bool quiet, const char* label) {
    out->rows = queries.rows;
    out->k = k;
    out->ids.assign(static_cast<size_t>(queries.rows) * static_cast<size_t>(k), -1);
    Progress progress(label, static_cast<size_t>(queries.rows), quiet);
    return parallel_for(
        static_cast<size_t>(queries.rows), 4, threads,
        [&](size_t begin, size_t end, int) {
            TopK top(static_cast<size_t>(k));
            for (size_t q = begin; q < end; ++q) {
                const float* query = queries.row(q);
                const float magnitude = scorer.magnitude_squared(query);
                top.clear();
                for (int32_t id = 0; id < scorer.base_count(); ++id) top.push(scorer.key(query, magnitude, id), id);
                const auto best = top.sorted();
                int32_t* row = out->ids.data() + q * static_cast<size_t>(k);
                for (size_t i = 0; i < best.size(); ++i) row[i] = best[i].second;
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
