// A hierarchical navigable small-world graph (HNSW) over exact scores: every key is the ext library's
// bit-exact distance (or negated similarity), and the build is a function of the data and the settings
// alone, so the same graph comes out at any thread count, on every ext path and on every architecture.
//
// Deterministic build: points are inserted in id order, in batches of at most `batch` points. Every
// member of a batch searches the graph as it was before the batch (nothing is written while the batch
// searches run in parallel), and also scores the other members of its batch, so two points of one batch
// can still link to each other. The batch's links are then committed: each new point's own links in
// point order, then each node's incoming links (grouped by node, in point order, nodes in parallel since
// each group writes one node's list). Levels come from an integer hash of (seed, id), not a shared
// random stream. Keys order by (key, id) with NaN last, so every tie breaks the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset.h"
#include "element_types.h"
#include "exact.h"
#include "kernels.h"
#include "metric.h"
#include "parallel.h"

namespace ostrel_search {

struct HnswSettings {
    int32_t degree = 16;            // M: links per node and level above 0; 2 M at level 0
    int32_t ef_construction = 200;  // beam width of the insert searches
    int32_t batch = 256;            // points whose searches run against one frozen graph
    uint64_t seed = 42;             // level draws
};
constexpr int32_t kHnswMaxDegree = 512;
constexpr int32_t kHnswMaxBatch = 1 << 16;
constexpr int32_t kHnswMaxLevel = 31;

// The vectors of a graph: float32 rows, or rows of f16 / bf16 patterns.
struct HnswVectors {
    ElementType type = ElementType::f32;                  // f32, f16 or bf16
    int32_t rows = 0, dim = 0;
    std::shared_ptr<const Matrix> floats;                 // f32
    std::shared_ptr<const std::vector<uint16_t>> halves;  // f16, bf16: rows x dim, row-major

    static HnswVectors of_floats(std::shared_ptr<const Matrix> m);
    // Checks the shape and that every value is finite (std::invalid_argument naming the first that is not).
    static HnswVectors of_halves(ElementType type, std::shared_ptr<const std::vector<uint16_t>> rows, int32_t dim);
    int64_t row_bytes() const { return bytes_per_vector(type, dim); }
    const void* row(int32_t id) const {
        const size_t at = static_cast<size_t>(id) * static_cast<size_t>(dim);
        return type == ElementType::f32 ? static_cast<const void*>(floats->data.data() + at) : halves->data() + at;
    }
    // Row `id` as a float32 query: the float32 row itself, or its widened values written to `buffer`
    // (dim floats).
    const float* as_query(int32_t id, float* buffer) const;
};

// The k best ids of every query, their keys in the same layout, and the exact scores computed.
struct HnswResult {
    Neighbours ids;
    std::vector<float> keys;
    uint64_t distances = 0;
    Timing time;
};

class HnswIndex {
  public:
    // An empty graph over `base` (at least one vector); build() links it. Throws std::invalid_argument for
    // settings out of range and InputError when the graph does not fit in the memory available.
    HnswIndex(std::shared_ptr<const Matrix> base, Metric metric, const HnswSettings& settings,
              Library library = Library::ext);
    // The same over any vectors of HnswVectors; f16 and bf16 rows need the ext library.
    HnswIndex(HnswVectors vectors, Metric metric, const HnswSettings& settings, Library library = Library::ext);

    // Inserts every base vector; returns the wall and CPU time. `quiet` hides the progress bar.
    Timing build(int threads, bool quiet = true);

    // The k nearest of each query (k <= ef), beam width ef; fewer than k ids only when the base set is
    // smaller (the rest of the row is -1, its keys NaN).
    HnswResult search(const Matrix& queries, int32_t k, int32_t ef, int threads) const;

    // A versioned, checksummed index file holding the settings, the graph and the vectors, written through
    // a temporary file and a rename. load() refuses a damaged or inconsistent file with InputError naming it.
    void save(const std::string& path) const;
    static HnswIndex load(const std::string& path, Library library = Library::ext);

    // FNV-1a of the shape, the settings, every node's level and every level's link lists in node order.
    uint64_t graph_hash() const;

    const HnswVectors& vectors() const { return vectors_; }
    int32_t rows() const { return vectors_.rows; }
    int32_t dim() const { return vectors_.dim; }
    ElementType element_type() const { return vectors_.type; }
    Metric metric() const { return metric_; }
    const HnswSettings& settings() const { return settings_; }
    int32_t max_level() const { return max_level_; }
    int32_t entry_point() const { return entry_; }
    // Links of `node` at `level` (level <= level_of(node)): a count, then the ids.
    const int32_t* links(int32_t node, int32_t level) const {
        const size_t n = static_cast<size_t>(node);
        if (level == 0) return level0_.data() + n * (1 + 2 * static_cast<size_t>(settings_.degree));
        return upper_.data() + upper_offset_[n] + static_cast<int64_t>(level - 1) * (1 + settings_.degree);
    }
    int32_t level_of(int32_t node) const { return levels_[static_cast<size_t>(node)]; }
    int32_t capacity(int32_t level) const { return level == 0 ? 2 * settings_.degree : settings_.degree; }

    struct Scratch;  // one worker's search state (hnsw_search.h)

  private:
    HnswIndex(HnswVectors vectors, Metric metric, const HnswSettings& settings, Library library,
              std::vector<uint8_t> levels);
    int32_t* links_mutable(int32_t node, int32_t level);
    Timing insert_batch(int32_t first, int32_t count, int threads, std::vector<std::unique_ptr<Scratch>>* workers);

    HnswVectors vectors_;
    Metric metric_;
    HnswSettings settings_;
    Library library_;
    std::unique_ptr<ExactScorer> scorer_;
    std::vector<uint8_t> levels_;
    std::vector<int32_t> level0_;        // per node: count, then 2 M ids
    std::vector<int64_t> upper_offset_;  // per node: its levels 1.. in upper_, (M + 1) ints each
    std::vector<int32_t> upper_;
    int32_t entry_ = 0, max_level_ = 0;
};

// The level of node `id`: the number of times a uniform 64-bit draw stays below successive powers of
// 1/M, so P(level >= l) = M^-l (integer arithmetic only, the same on every CPU).
int32_t hnsw_level(uint64_t seed, int64_t id, int32_t degree);

}  // namespace ostrel_search
