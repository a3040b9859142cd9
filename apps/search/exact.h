// Exact scoring with the library's dense kernels, and brute-force search over all base vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"

namespace ostrel_search {

enum class Metric { dot, l2, cosine };
const char* metric_name(Metric metric);
bool parse_metric(const std::string& text, Metric* metric);

// Exact scorer of one metric at one preferred width (512 only where check_compatibility() says yes).
// key() is smaller-is-better: the squared distance for l2, the negated dot product or cosine otherwise.
class ExactScorer {
  public:
    ExactScorer(const Matrix& base, Metric metric, int32_t preferred_width);
    // Squared magnitude of a query, for the cosine (dot_product_f32 of the vector with itself).
    float magnitude_squared(const float* v) const;
    float key(const float* query, float query_magnitude_squared, int32_t id) const;
    int32_t preferred_width() const { return width_; }
    int32_t base_count() const { return base_.rows; }

  private:
    const Matrix& base_;
    Metric metric_;
    int32_t width_;
    std::vector<float> base_magnitudes_;  // cosine only: squared magnitude of each base vector
};

// The k exact nearest base vectors of every query, best first; returns the wall time of the scan.
double exact_search(const ExactScorer& scorer, const Matrix& queries, int32_t k, int threads, Neighbours* out,
                    bool quiet, const char* label);

// Mean over queries of |found[0..k) ∩ truth[0..k)| / k.
double recall_at(const Neighbours& found, const Neighbours& truth, int32_t k);

}  // namespace ostrel_search
