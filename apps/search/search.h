// The whole run: data, exact ground truth, PQ training and encoding, the scoring paths, their figures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"
#include "ivf_run.h"
#include "options.h"
#include "parallel.h"
#include "pq_search.h"

namespace ostrel_search {

constexpr int32_t kRecallAt = 10;

struct PathResult {
    std::string name;    // "exact", "pq assemble", "pq assemble + rerank", ...
    std::string kernel;  // the library functions that do the scoring
    double recall = 0.0;
    Timing time;  // over all queries, including table building and selection
    uint64_t ids_hash = 0;      // hash_ids of the path's result ids
    bool has_scores_hash = false;
    uint64_t scores_hash = 0;   // exact path: hash_score_bits of its keys (best first per query)
    // --dtype rows: the stored vectors' type, their bytes each, and recall against the float32 exact result.
    bool typed = false;
    ElementType dtype = ElementType::f32;
    int64_t bytes_per_vector = 0;
    double recall_vs_f32 = 0.0;
};

// The graph of --index hnsw.
struct HnswSummary {
    bool ran = false;
    bool loaded = false;  // from --load-index, not built
    int32_t degree = 0, ef_construction = 0, batch = 0;
    int32_t top_level = 0;
    ElementType dtype = ElementType::f32;  // of the graph's vectors
    int64_t bytes_per_vector = 0;
    Timing build;
    uint64_t graph_hash = 0;
};

struct Report {
    std::string data;  // where the vectors came from
    int32_t base_count = 0, query_count = 0, dim = 0;
    Options options;
    int threads = 1;
    bool avx512 = false;
    Library library = Library::core;
    std::string kernel_path;  // what runs the library's scores: "avx512", "avx2", "scalar" (kernel_path_name)
    std::string ext_path;     // the ext library's path where this build has it (OSTREL_SIMD_EXT_PATH included)
    bool pq = false;  // the PQ paths ran (AVX-512, and enough base vectors to train)
    int32_t preferred_width = 256;
    bool truth_from_file = false;
    double truth_seconds = 0.0, train_seconds = 0.0, encode_seconds = 0.0;
    std::vector<PathResult> paths;
    QuantizationCheck quantization;
    size_t quantization_queries = 0;
    IvfFigures ivf;               // --index ivf
    std::vector<SweepRow> sweep;  // --index ivf: one row per --probe value
    HnswSummary hnsw;             // --index hnsw (its rows are sweep rows too)
    double i8_scale = 0.0;        // --dtype i8: the stored value per unit of the float32 one
    std::vector<std::string> warnings;  // each also printed once on standard error as it is found
};

// Prints "ostrel-search: warning: TEXT" on standard error and keeps it for the report.
void warn(Report* report, const std::string& text);

// One hash of every path's ids and hashes, in row order: two runs agree on every result when it agrees.
uint64_t results_hash(const Report& report);

// Runs everything; throws InputError for bad files or data that cannot be held, UsageError for
// options the data contradicts.
Report run_search(const Options& options);

// One PQ path over all queries: the best `keep` candidates of each by the approximate key. With a
// label, its progress is shown (unless quiet).
enum class PqPath { assemble, bulk };
Timing pq_scan(const PqSearcher& searcher, PqPath path, const ExactScorer& scorer, const Matrix& queries,
               int32_t keep, int threads, std::vector<CandidateList>* candidates, const char* label = nullptr,
               bool quiet = true);
// The first k of each candidate list, and the k best after exact re-scoring.
Neighbours first_k(const std::vector<CandidateList>& candidates, int32_t k);
Timing rerank_all(const ExactScorer& scorer, const Matrix& queries, const std::vector<CandidateList>& candidates,
                  int32_t k, int threads, Neighbours* out, const char* label = nullptr, bool quiet = true);

}  // namespace ostrel_search
