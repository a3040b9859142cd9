// Exact search over base vectors stored in one element type of element_types.h, through the ext
// library's typed functions (the core library has none).
//   f16, bf16: float32 queries against the rows (ostrel_*_f16/bf16_many), float32 scores and keys
//              exactly as the float32 path makes them from its scores.
//   u8, i8:    queries in the same type, exact int64 scores (ostrel_*_u8/i8_many); l2 keys are the
//              distances, dot keys the negated products; cosine keys are -dot / sqrt(|q|^2 |b|^2)
//              computed in double from the exact integers (a zero vector has no key: NaN, last).
//   b1:        Hamming distances (ostrel_hamming_b1_many) whatever the metric: the candidates of a
//              rerank by the float32 scorer.
// Keys are doubles (every integer score is exact in one), smaller is better; ties go to the lower id
// (topk.h), so the results depend on neither the thread count nor the ext path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"
#include "element_types.h"
#include "metric.h"
#include "parallel.h"
#include "topk.h"

namespace ostrel_search {

class TypedScorer {
  public:
    // Converts base and queries (u8: refusing values it cannot hold, naming the source); keeps
    // references to the float32 queries (f16/bf16 score them as they are).
    TypedScorer(ElementType type, Metric metric, int32_t preferred_width, const Matrix& base, const Matrix& queries,
                const std::string& base_source, const std::string& query_source);
    // Rows already in the type: `rows` holds row_count rows of bytes_per_vector(type, dim) bytes (f16 and
    // bf16: uint16 bit patterns), the queries are `query_count` float32 rows (f16, bf16) or rows of the
    // type (u8, i8, b1) at `queries`; both are the caller's and must outlive the scorer. Cosine:
    // `base_magnitudes` are row_magnitudes() of the rows (computed once by the caller), else empty.
    TypedScorer(ElementType type, Metric metric, int32_t preferred_width, int32_t dim, const void* rows,
                int32_t row_count, const void* queries, int32_t query_count, std::vector<double> base_magnitudes);
    // Cosine's squared magnitude of each of `count` rows of the type: f16 / bf16 the float32 dot product
    // of the widened row with itself (held in double), u8 / i8 the exact integer one.
    static std::vector<double> row_magnitudes(ElementType type, int32_t preferred_width, int32_t dim,
                                              const void* rows, int32_t count);

    ElementType type() const { return type_; }
    int32_t base_count() const { return base_rows_; }
    int32_t query_count() const { return query_count_; }
    int64_t row_bytes() const { return bytes_per_vector(type_, dim_); }
    double i8_scale() const { return i8_scale_; }
    // Values that became infinities in f16/bf16 (finite float32 beyond the type's range).
    int64_t overflowed() const { return overflowed_; }
    // The ext function that scores the rows ("ostrel_euclidean_u8_many", ...).
    std::string kernel() const;

    // One worker's score tile.
    struct Tile {
        std::vector<float> floats;
        std::vector<int64_t> ints;
        std::vector<uint64_t> counts;
    };
    // Scores of queries [query, query + n) against base rows [first, first + rows), row stride `stride`.
    void scores_many(size_t query, size_t n, int32_t first, int32_t rows, int64_t stride, Tile* tile) const;
    // Pushes the keys of query `query`'s scores at tile offset `at` against base rows [first, first + rows)
    // into `top`, in id order (the type and metric chosen once per row of the tile, not per score).
    void push_keys(const Tile& tile, size_t at, size_t query, int32_t first, int32_t rows, TopKOf<double>* top) const;

  private:
    void compute_query_magnitudes();

    ElementType type_;
    Metric metric_;
    bool similarity_, normalized_;
    int32_t width_, dim_, base_rows_, query_count_;
    // The rows and queries scored: the converted copies below, or the caller's.
    const void* base_ = nullptr;
    const void* queries_ = nullptr;
    std::vector<uint16_t> base_halves_;
    std::vector<uint8_t> base_bytes_, query_bytes_;  // u8, i8 (as bytes), b1
    std::vector<double> base_magnitudes_, query_magnitudes_;  // cosine
    double i8_scale_ = 0.0;
    int64_t overflowed_ = 0;
};

// The k best base rows of every query by the scorer's key (k may exceed 10: the b1 candidates), best
// first, with their keys in the same layout. The work is split as exact_search splits it: chunks of
// base rows across the threads, each against every block of queries, the workers' lists merged.
Timing typed_exact_search(const TypedScorer& scorer, int32_t k, int threads, Neighbours* out, std::vector<double>* keys,
                          bool quiet, const char* label);

}  // namespace ostrel_search
