// Exact search over every stored vector: the search program's exact path (exact.h) as an index that
// vectors are added to, searched, saved and loaded. Results are the program's bit for bit: the ext
// library's kernels at preferred width 512 (the same bits on every CPU), the total top-k order of
// topk.h, whatever the thread count.
//
// With an element type other than f32 the rows are stored in that type (n * bytes_per_vector bytes) and
// scored by TypedScorer (typed_exact.h): the search program's typed exact search on rows given in the
// type. f16 / bf16 take float32 queries; u8, i8 and b1 queries of the rows' type. b1 scores Hamming
// distances (the index's metric is then "hamming", held as Metric::l2 below).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dataset.h"
#include "element_types.h"
#include "exact.h"
#include "index_common.h"

namespace ostrel_search {

// What a typed search reports per rank: f16 / bf16 float32 (as the f32 index reports its keys), u8 / i8
// int64 exact scores (l2 and dot) or float64 (cosine), b1 uint64 Hamming counts.
enum class DistanceType { f32, f64, i64, u64 };

// Where a typed search's results go: distances[q * k + r] of distance_type(), ids[q * k + r], best
// first. A rank with no candidate holds id -1 and the type's missing value: NaN for float32 and float64,
// for the integers the value that ranks last (l2 and Hamming: the largest int64 / uint64, dot: the
// smallest int64).
struct TypedResultsOut {
    int32_t k;
    void* distances;
    int64_t* ids;
};

class FlatIndex {
  public:
    // Throws std::invalid_argument for a dimension outside 1 .. kMaxFileDimension. b1 takes any metric
    // value and scores Hamming distances (its metric is reported as "hamming").
    FlatIndex(int32_t dim, Metric metric, ElementType type = ElementType::f32);

    int32_t dim() const { return base_.dim; }
    Metric metric() const { return metric_; }
    ElementType element_type() const { return type_; }
    DistanceType distance_type() const;
    int64_t size() const { return type_ == ElementType::f32 ? base_.rows : typed_rows_; }
    int64_t row_bytes() const { return bytes_per_vector(type_, dim()); }
    const Matrix& vectors() const { return base_; }

    // f32: appends n vectors (row-major, dim floats each) with ids size() .. size() + n - 1.
    void add(const float* x, int64_t n);
    // Other types: appends n rows of row_bytes() bytes in the type (f16 / bf16: uint16 bit patterns, each
    // finite; b1: packed bits, the unused low bits of the last byte stored as 0).
    void add_typed(const void* rows, int64_t n);
    // The out.k best stored vectors of every query (queries.dim == dim()), on up to `threads` threads.
    // const methods may run at the same time as each other, never at the same time as add().
    void search(const Matrix& queries, int threads, const ResultsOut& out) const;
    // Other types: `queries` are query_count float32 rows of dim() values (f16, bf16) or rows of
    // row_bytes() in the type (u8, i8, b1).
    void search_typed(const void* queries, int64_t query_count, int threads, const TypedResultsOut& out) const;

    void save(const std::string& path) const;
    static std::unique_ptr<FlatIndex> load(const std::string& path);

  private:
    const ExactScorer& scorer() const;

    const std::vector<double>& magnitudes() const;

    Matrix base_;  // f32 (other types: its dim only)
    Metric metric_;
    ElementType type_;
    std::vector<uint8_t> typed_base_;  // other types' rows
    int32_t typed_rows_ = 0;
    mutable std::unique_ptr<std::vector<double>> typed_magnitudes_;  // cosine, built at the first search
    // Built at the first search after an add (the cosine's base magnitudes cover every vector).
    mutable std::mutex scorer_mutex_;
    mutable std::unique_ptr<ExactScorer> scorer_;
};

}  // namespace ostrel_search
