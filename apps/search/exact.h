// Exact scoring with the library's dense kernels, and brute-force search over all base vectors.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dataset.h"
#include "metric.h"
#include "parallel.h"

namespace ostrel_search {

// The key of a pair that has no score: a zero-magnitude vector under the cosine. NaN ranks last in
// every top-k selection (topk.h).
constexpr float kNoKey = std::numeric_limits<float>::quiet_NaN();

// Exact scorer of one metric at one preferred width (512 only where check_compatibility() says yes).
// key() is smaller-is-better: the squared distance for l2, the negated dot product or cosine otherwise.
// A non-finite score (data so large that the float sums overflow) is remembered for the report.
class ExactScorer {
  public:
    ExactScorer(const Matrix& base, Metric metric, int32_t preferred_width);
    // Squared magnitude of a query (dot_product_f32 of the vector with itself); 0 unless normalized.
    float magnitude_squared(const float* v) const;
    float key(const float* query, float query_magnitude_squared, int32_t id) const;
    int32_t preferred_width() const { return width_; }
    int32_t base_count() const { return base_.rows; }
    const MetricKernels& kernels() const { return kernels_; }
    // Cosine: squared magnitude of each base vector (a zero one has no key); empty otherwise.
    const std::vector<float>& base_magnitudes() const { return base_magnitudes_; }
    bool saw_non_finite() const { return non_finite_.load(std::memory_order_relaxed); }

  private:
    float noted(float value) const;

    const Matrix& base_;
    const MetricKernels& kernels_;
    int32_t width_;
    std::vector<float> base_magnitudes_;
    mutable std::atomic<bool> non_finite_{false};
};

// The k exact nearest base vectors of every query, best first.
Timing exact_search(const ExactScorer& scorer, const Matrix& queries, int32_t k, int threads, Neighbours* out,
                    bool quiet, const char* label);

// Mean over queries of |found[0..k) ∩ truth[0..k)| / k.
double recall_at(const Neighbours& found, const Neighbours& truth, int32_t k);

}  // namespace ostrel_search
