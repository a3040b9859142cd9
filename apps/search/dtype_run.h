// --dtype other than f32: the exact search over the vectors stored in that type (typed_exact.h), its
// recall against the float32 exact result, and for b1 the Hamming candidates reranked in float32.
#pragma once

#include <string>

#include "dataset.h"
#include "exact.h"
#include "options.h"
#include "search.h"

namespace ostrel_search {

// Adds the type's rows to report->paths (b1: the Hamming scan, then it with the --rerank rerank).
// `truth` is the recall column's reference, `exact` the float32 exact result.
void run_dtype(const Options& o, const ExactScorer& scorer, const Matrix& base, const Matrix& queries,
               const Neighbours& truth, const Neighbours& exact, Report* report);

// Where the base vectors (`base`) or the queries came from, for a conversion's refusal.
std::string data_source(const Options& o, bool base);

}  // namespace ostrel_search
