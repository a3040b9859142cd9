/*
 * Prepares an HNSW graph and drives its construction. Each node's top level is drawn from the seed
 * and its id; the constructor then checks the settings and the memory need, and lays out zeroed
 * link storage with node 0 as the entry point. build() afterwards inserts the remaining nodes in
 * growing batches through insert_batch(). The index shares ownership of the vectors, because its
 * scorer reads their rows in place.
 */
#include "hnsw.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "index_common.h"
#include "memory_plan.h"
#include "hnsw_search.h"

namespace ostrel_search {

// On average one id in degree^l reaches level l. At degree 16 the first threshold is about 2^60
// and the second about 2^56, so roughly 1 in 16 nodes reach level 1 and 1 in 256 reach level 2.
// The degree must be at least 2: 0 would divide by zero and 1 would never lower the threshold.
int32_t hnsw_level(uint64_t seed, int64_t id, int32_t degree) {
    // splitmix64 of (seed, id): every id's draw is independent of the others and of the insert order.
    uint64_t z = seed + 0x9e3779b97f4a7c15ull * (static_cast<uint64_t>(id) + 1);
    // Unsigned arithmetic wraps modulo 2^64, and each mixing step is reversible, so under one seed
    // distinct ids get distinct values of z.
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // level >= l when z < 2^64 / M^l: thresholds floor((2^64 - 1) / M^l), divided down level by level.
    int32_t level = 0;
    uint64_t threshold = UINT64_MAX / static_cast<uint64_t>(degree);
    while (level < kHnswMaxLevel && z < threshold) {
        ++level;
        // Repeated floor division gives the same result as dividing once by the full power, so no
        // rounding error builds up.
        threshold /= static_cast<uint64_t>(degree);
    }
    return level;
}

namespace {

// Runs before the levels are drawn and again in the last constructor, which also accepts levels
// made elsewhere.
void check_settings(const HnswVectors& v, const HnswSettings& s) {
    if (v.rows < 1) throw std::invalid_argument("an HNSW index needs at least one base vector");
    if (s.degree < 2 || s.degree > kHnswMaxDegree)
        throw std::invalid_argument("graph degree " + std::to_string(s.degree) + " is outside 2.." +
                                    std::to_string(kHnswMaxDegree));
    if (s.ef_construction < 1) throw std::invalid_argument("ef_construction must be at least 1");
    if (s.batch < 1 || s.batch > kHnswMaxBatch)
        throw std::invalid_argument("build batch " + std::to_string(s.batch) + " is outside 1.." +
                                    std::to_string(kHnswMaxBatch));
}

std::vector<uint8_t> draw_levels(int32_t rows, const HnswSettings& s) {
    std::vector<uint8_t> levels(static_cast<size_t>(rows));
    // The narrowing to a byte relies on kHnswMaxLevel staying at or below 255.
    for (int32_t i = 0; i < rows; ++i) levels[static_cast<size_t>(i)] = static_cast<uint8_t>(hnsw_level(s.seed, i, s.degree));
    return levels;
}

}  // namespace

HnswVectors HnswVectors::of_floats(std::shared_ptr<const Matrix> m) {
    HnswVectors v;
    if (m == nullptr) return v;
    v.rows = m->rows;
    v.dim = m->dim;
    v.floats = std::move(m);
    return v;
}

HnswVectors HnswVectors::of_halves(ElementType type, std::shared_ptr<const std::vector<uint16_t>> rows, int32_t dim) {
    if (!is_half(type))
        throw std::invalid_argument(std::string("an HNSW index holds f32, f16 or bf16 vectors, not ") +
                                    element_type_name(type));
    // The order matters: null and dim are tested before the division. Ten values at dim 4 leave a
    // remainder of 2 and are refused, and the last test makes the cast to int32 below lossless.
    if (rows == nullptr || dim < 1 || rows->size() % static_cast<size_t>(dim) != 0 ||
        rows->size() / static_cast<size_t>(dim) > static_cast<size_t>(INT32_MAX))
        throw std::invalid_argument("HNSW vectors: no whole number of rows of the dimension");
    check_finite_halves(type, rows->data(), static_cast<int64_t>(rows->size() / static_cast<size_t>(dim)), dim, "x");
    HnswVectors v;
    v.type = type;
    v.rows = static_cast<int32_t>(rows->size() / static_cast<size_t>(dim));
    v.dim = dim;
    // Moved last, since the row count above is still read through this pointer.
    v.halves = std::move(rows);
    return v;
}

// Callers must use the returned pointer, not the buffer: float32 rows are returned in place and
// leave the buffer untouched. Other types are widened into it, so it needs room for dim floats and
// the result lasts only until its next use.
const float* HnswVectors::as_query(int32_t id, float* buffer) const {
    if (type == ElementType::f32) return floats->row(static_cast<size_t>(id));
    widen_halves(type, halves->data() + static_cast<size_t>(id) * static_cast<size_t>(dim), static_cast<size_t>(dim), buffer);
    return buffer;
}

HnswIndex::HnswIndex(std::shared_ptr<const Matrix> base, Metric metric, const HnswSettings& settings, Library library)
    : HnswIndex(HnswVectors::of_floats(std::move(base)), metric, settings, library) {}

// The comma operator runs the check first, so draw_levels() never sees a bad degree or row count.
// vectors is copied, not moved, because the order of evaluating arguments is unspecified and the
// same list still reads it; the copy shares the rows.
HnswIndex::HnswIndex(HnswVectors vectors, Metric metric, const HnswSettings& settings, Library library)
    : HnswIndex(vectors, metric, settings, library, (check_settings(vectors, settings), draw_levels(vectors.rows, settings))) {}

HnswIndex::HnswIndex(HnswVectors vectors, Metric metric, const HnswSettings& settings, Library library,
                     std::vector<uint8_t> levels)
    : vectors_(std::move(vectors)), metric_(metric), settings_(settings), library_(library), levels_(std::move(levels)) {
    check_settings(vectors_, settings_);
    if (!runs_every_path(library_))
        throw std::invalid_argument("an HNSW index scores in the 512-bit order: library core needs AVX-512 here");
    if (vectors_.type != ElementType::f32 && library_ != Library::ext)
        throw std::invalid_argument(std::string("an HNSW index of ") + element_type_name(vectors_.type) +
                                    " vectors scores through the ext library's typed functions");
    const size_t rows = static_cast<size_t>(vectors_.rows);
    // At degree 16 a node takes 33 ints at level 0 and 17 for each level above. A million nodes
    // thus need 132 MB for level 0 alone.
    const uint64_t row_ints = 1 + 2 * static_cast<uint64_t>(settings_.degree);
    const uint64_t upper_ints_per_level = 1 + static_cast<uint64_t>(settings_.degree);
    uint64_t upper_levels = 0;
    for (uint8_t l : levels_) upper_levels += l;
    const uint64_t bytes = rows * row_ints * 4 + upper_levels * upper_ints_per_level * 4 + rows * 9;
    // Tested before the arrays below are allocated, so an oversized graph ends in a message with
    // the numbers.
    if (bytes > available_memory())
        throw InputError("an HNSW graph of " + std::to_string(rows) + " nodes at degree " +
                         std::to_string(settings_.degree) + " needs " + format_bytes(bytes) + ", more than the " +
                         format_bytes(available_memory()) + " this process may allocate");
    level0_.assign(rows * row_ints, 0);
    upper_offset_.resize(rows);
    int64_t at = 0;
    for (size_t i = 0; i < rows; ++i) {
        // A running sum: levels 0, 2, 0, 1 at degree 16 give offsets 0, 0, 34, 34 and 51 ints in
        // total. A node of level 0 takes no space, so its offset equals the next node's.
        upper_offset_[i] = at;
        at += static_cast<int64_t>(levels_[i] * upper_ints_per_level);
    }
    upper_.assign(static_cast<size_t>(at), 0);
    // Built from the member, not the parameter, which has been moved from; vectors_ keeps the rows
    // alive for the scorer.
    scorer_ = vectors_.type == ElementType::f32
                  ? std::make_unique<ExactScorer>(*vectors_.floats, metric_, 512, library_)
                  : std::make_unique<ExactScorer>(vectors_.type, vectors_.halves->data(), vectors_.rows, vectors_.dim,
                                                  metric_, 512);
    // Node 0 alone is already a complete graph, which is why build() starts at node 1.
    entry_ = 0;
    max_level_ = levels_[0];
}

// Borrows the address from the const links(), so the layout arithmetic stays in one place.
int32_t* HnswIndex::links_mutable(int32_t node, int32_t level) { return const_cast<int32_t*>(links(node, level)); }

Timing HnswIndex::build(int threads, bool quiet) {
    const auto start = std::chrono::steady_clock::now();
    Progress progress("hnsw build", static_cast<size_t>(rows()), quiet);
    Timing total;
    // One slot per worker, kept across batches so that scratch space can be reused.
    std::vector<std::unique_ptr<Scratch>> workers(static_cast<size_t>(std::max(threads, 1)));
    for (int32_t inserted = 1; inserted < rows();) {
        // Batches grow with the graph (1, 2, 4, ... points) up to the setting: a batch never outnumbers the
        // graph it searches.
        const int32_t count = std::min({settings_.batch, inserted, rows() - inserted});
        // With a batch setting of 64 and 200 rows the counts are 1, 2, 4, 8, 16, 32, 64, 64 and 8.
        // Each is at least 1, so the loop ends.
        total.cpu += insert_batch(inserted, count, threads, &workers).cpu;
        inserted += count;
        progress.update(static_cast<size_t>(inserted));
    }
    total.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    progress.finish(total.wall);
    return total;
}

}  // namespace ostrel_search
