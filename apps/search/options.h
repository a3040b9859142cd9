// Command line of ostrel-search.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "element_types.h"
#include "ivf_pq.h"
#include "kernels.h"
#include "metric.h"

namespace ostrel_search {

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The u16 bulk tables give each subspace floor(65535 / M) levels: at least one needs M <= 65535.
constexpr int32_t kMaxSubspaces = 65535;

// flat: the exact and flat PQ paths; ivf: exact search, then the IVF-PQ index (ivf_run.h); hnsw: exact
// search, then an HNSW graph (hnsw_run.h).
enum class IndexChoice { flat, ivf, hnsw };

struct Options {
    std::string base_path, query_path, truth_path;  // empty: the generated set
    std::string hdf5_path;                          // base, queries, truth and metric from one file
    int32_t base_count = 100000;                    // generated set only
    int32_t query_count = 1000;
    int32_t dim = 128;
    uint64_t seed = 42;
    Metric metric = Metric::l2;
    bool metric_given = false;  // --metric given (an HDF5 file's distance must then agree)
    Library library = ext_available() ? Library::ext : Library::core;
    int32_t subspaces = 32;  // at most kMaxSubspaces
    int32_t rerank = 100;
    int32_t train = 16384;
    int32_t iterations = 8;
    int threads = 0;  // 0: every CPU this process may use
    // Not f32: the float32 exact search (the reference), then the exact search over the vectors stored
    // in this type (b1: Hamming candidates reranked in float32); no PQ paths.
    ElementType dtype = ElementType::f32;
    IndexChoice index = IndexChoice::flat;
    int32_t lists = 1024;
    std::vector<int32_t> probes{1, 2, 4, 8, 16, 32, 64};  // the sweep, one row each
    bool probes_given = false;  // --probe given (otherwise the values above the list count are dropped)
    IvfEncoding encoding = IvfEncoding::raw;  // measured: the same recall as residual at each probe, 3-15x the q/s
    int32_t graph_degree = 16;  // hnsw: M
    int32_t ef_construction = 200;
    int32_t build_batch = 256;
    std::vector<int32_t> ef = {16, 24, 32, 48, 64, 128, 256};  // hnsw: one row per beam width
    std::string save_index_path, load_index_path;
    std::string json_path;
    bool quiet = false;
    bool help = false;
};

// Throws UsageError naming the bad argument (also an empty value, and an option given twice); checks
// that need the data (dimension divisible by the subspace count, enough base vectors) are made once it
// is loaded.
Options parse_options(int argc, const char* const* argv);
const char* usage_text();

}  // namespace ostrel_search
