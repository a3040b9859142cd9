// --index hnsw: build (or load) the graph, save it, and sweep the search beam width.
#pragma once

#include <memory>

#include "hnsw.h"
#include "search.h"

namespace ostrel_search {

// --load-index: the saved index, its metric taken as the run's (a --metric naming another is a UsageError),
// refused (InputError naming the file) unless it holds exactly the run's base vectors. Null without it.
std::unique_ptr<HnswIndex> load_hnsw_for(Options* options, const Matrix& base);

// Builds the index over `base` unless `index` is given, saves it with --save-index, then one row per --ef
// value in report->paths and the build figures in report->hnsw.
void run_hnsw(const Options& options, const Matrix& base, const Matrix& queries, const Neighbours& truth,
              std::unique_ptr<HnswIndex> index, Report* report);

}  // namespace ostrel_search
