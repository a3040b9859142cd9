// ostrel-search --index hnsw: the graph built (or loaded), saved when asked, and searched once per --ef
// value, each a sweep row (ivf_run.h); the graph's figures for the table and the JSON.
#pragma once

#include <memory>
#include <string>

#include "hnsw.h"

namespace ostrel_search {

struct Options;
struct Report;

struct MemoryPlan;

// The graph's part of the memory plan: a loaded index file's bytes, or the links a build allocates.
void plan_hnsw(const Options& options, MemoryPlan* plan);

// --load-index: the saved index, its metric taken as the run's (a --metric naming another is a UsageError),
// refused (InputError naming the file) unless it holds exactly the run's base vectors. Null without it.
std::unique_ptr<HnswIndex> load_hnsw_for(Options* options, const Matrix& base);

// Builds the index over `base` unless `index` is given, saves it with --save-index, then one sweep row per
// --ef value and the graph's figures in report->hnsw.
void run_hnsw(const Options& options, const Matrix& base, const Matrix& queries, const Neighbours& truth,
              std::unique_ptr<HnswIndex> index, Report* report);

// The graph's lines of the table (then its sweep rows), and the "index" member of the JSON (starting with
// ",\n"); both empty unless the graph ran.
std::string format_hnsw_table(const Report& report);
std::string hnsw_json(const Report& report);

}  // namespace ostrel_search
