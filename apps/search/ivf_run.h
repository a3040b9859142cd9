// ostrel-search --index ivf: the IVF-PQ index built (or loaded), saved when asked, and searched once per
// --probe value; the figures of each row and of the index for the table and the JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"
#include "ivf_pq.h"
#include "parallel.h"

namespace ostrel_search {

struct Options;
struct Report;
struct MemoryPlan;

// One row of an index's parameter sweep, in a shape every index kind and peer shares (the plot script
// reads these rows: index kind, the parameter's name and value, recall@10, queries/s).
struct SweepRow {
    std::string index;      // "ivf-pq"
    std::string parameter;  // "probe"
    int64_t value = 0;
    double recall = 0.0;
    Timing time;
    uint64_t candidates = 0;  // codes scored over all queries
    uint64_t ids_hash = 0, keys_hash = 0;
};

// A sweep row from one search over all queries: recall@10 against `truth`, the hashes of its ids and keys.
SweepRow sweep_row(const char* index, const char* parameter, int64_t value, const Neighbours& found,
                   const std::vector<float>& keys, const Neighbours& truth, const Timing& time, uint64_t candidates);

struct IvfFigures {
    bool ran = false;
    bool loaded = false;      // from --load-index, not built
    std::string encoding;     // "residual" or "raw"
    int32_t lists = 0, subspaces = 0;
    IvfBuildTimes build;      // zero when loaded
    double load_seconds = 0.0, save_seconds = 0.0;
    uint64_t index_hash = 0;  // content hash of the index's sections (its file's, when saved or loaded)
    uint64_t index_bytes = 0;  // memory beside the base vectors
    uint64_t smallest_list = 0, largest_list = 0;
    ElementType dtype = ElementType::f32;  // of the vectors the rerank reads
    int64_t bytes_per_vector = 0;
};

// The IVF parts of the memory plan (lists, training sample), from the options.
void plan_ivf(const Options& o, MemoryPlan* plan);

// Builds or loads the index over `base`, saves it when asked, and appends one sweep row per probe.
void run_ivf(const Options& o, const Matrix& base, const Matrix& queries, const Neighbours& truth, Report* report);

// The IVF lines of the table (its sweep rows through format_sweep_rows), and the "index" member of the
// JSON (starting with ",\n").
std::string format_ivf_table(const Report& report);
std::string ivf_json(const Report& report);

}  // namespace ostrel_search
