// What the indexes of the Python package share: the stored vectors, the search results' layout and the
// metric's field in a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"
#include "element_types.h"
#include "index_file.h"
#include "metric.h"
#include "topk.h"

namespace ostrel_search {

// Where results go: distances[q * k + r] and ids[q * k + r], best first. A rank with no candidate (k above
// the vector count) holds id -1 and a NaN distance.
struct ResultsOut {
    int32_t k;
    float* distances;
    int64_t* ids;
};

// The value reported for a key (smaller is better): the key itself for a distance, its negation (the
// score, larger is nearer) for a similarity; NaN (no key) stays the canonical NaN.
float reported_score(float key, bool similarity);

// Writes query q's candidates (best first) into row q of `out`, padding with (NaN, -1).
void write_row(const CandidateList& best, bool similarity, size_t q, const ResultsOut& out);
// The same for every query from the layer's result layout: ids (-1: none) and their keys, found.k per
// query (found.k <= out.k).
void write_results(const Neighbours& found, const std::vector<float>& keys, bool similarity, const ResultsOut& out);

// Throws std::invalid_argument naming the row and column of the first value that is not finite.
void check_finite(const float* x, int64_t rows, int32_t dim, const char* what);
// The same for n rows of f16 / bf16 patterns (`type`): an all-ones exponent (an infinity or a NaN) is
// refused, naming the row, the column and the bits.
void check_finite_halves(ElementType type, const uint16_t* x, int64_t rows, int32_t dim, const char* what);
// n rows more beside `held`: std::invalid_argument naming `what` when n is negative or the rows would
// exceed the int32 ids of the index layer.
void check_row_count(int64_t held, int64_t n, const char* what);
// Appends n checked rows of m.dim floats; throws std::invalid_argument when a value is not finite or
// when the rows would exceed the int32 ids of the index layer.
void append_rows(Matrix* m, const float* x, int64_t n, const char* what);

// The metric and the element type as file fields, and back; a number this build does not know is
// refused through `file`.
uint32_t metric_field(Metric metric);
Metric metric_from_field(uint32_t value, IndexFileReader& file);
uint32_t element_type_field(ElementType type);
ElementType element_type_from_field(uint32_t value, IndexFileReader& file);

// The queries' dimension against an index's; throws std::invalid_argument.
void check_query_dim(const Matrix& queries, int32_t dim);

// A dimension or subspace count within the index layer's range; throws std::invalid_argument naming it.
void check_positive(int64_t value, int64_t max, const char* name);

}  // namespace ostrel_search
