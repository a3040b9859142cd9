// The HNSW index file (index_file.h framing) and the graph hash.
// Kind IndexKind::hnsw, version 1.
//   PARM  u32 metric, i32 rows, i32 dim, i32 degree, i32 ef_construction, i32 batch, u64 seed,
//         i32 entry point, i32 top level, u64 graph hash
//   LEVL  u8 per node: its top level (the draw of hnsw_level, checked on load)
//   LNK0  i32 per node: count, then 2 M ids (level 0)
//   LNKU  i32: levels 1.. of every node with any, in node order, (M + 1) ints per level
//   VECS  f32: the base vectors, row-major
#include <algorithm>
#include <cmath>

#include "hnsw.h"
#include "index_common.h"
#include "index_file.h"
#include "memory_plan.h"
#include "result_hash.h"

namespace ostrel_search {
namespace {

constexpr uint32_t kHnswKind = static_cast<uint32_t>(IndexKind::hnsw);
constexpr uint32_t kHnswVersion = 1;
constexpr uint32_t kParameters = section_tag("PARM"), kLevels = section_tag("LEVL"), kLevel0 = section_tag("LNK0"),
                   kUpper = section_tag("LNKU"), kVectors = section_tag("VECS");
}  // namespace

// The PARM fields carry no names or tags, so their order and widths here must match the reads in
// load() one for one. The graph hash is taken from the live graph, and load() recomputes it over
// what it read back.
void HnswIndex::save(const std::string& path) const {
    FieldWriter p;
    p.u32(metric_field(metric_));
    p.i32(base_->rows);
    p.i32(base_->dim);
    p.i32(settings_.degree);
    p.i32(settings_.ef_construction);
    p.i32(settings_.batch);
    p.u64(settings_.seed);
    p.i32(entry_);
    p.i32(max_level_);
    p.u64(graph_hash());
    // Lengths are in bytes: levels_ holds one byte per node and needs no factor, while the links
    // and vectors are scaled by their element size.
    write_index_file(path, kHnswKind, kHnswVersion,
                     {p.section(kParameters),
                      {kLevels, levels_.data(), levels_.size()},
                      {kLevel0, level0_.data(), level0_.size() * sizeof(int32_t)},
                      {kUpper, upper_.data(), upper_.size() * sizeof(int32_t)},
                      {kVectors, base_->data.data(), base_->data.size() * sizeof(float)}});
}

// Rebuilds an index in stages, each checking the values that the next one uses as a size or a
// subscript. The parameters come first, then the levels, the vectors, the links and finally the
// hash, so the order of the steps matters.
HnswIndex HnswIndex::load(const std::string& path, Library library) {
    IndexFileReader file(path, kHnswKind, kHnswVersion, "an HNSW index");
    FieldReader p(file, kParameters);
    const Metric metric = metric_from_field(p.u32(), file);
    const int32_t rows = p.i32(), dim = p.i32();
    HnswSettings settings;
    settings.degree = p.i32();
    settings.ef_construction = p.i32();
    settings.batch = p.i32();
    settings.seed = p.u64();
    const int32_t entry = p.i32(), top = p.i32();
    const uint64_t hash = p.u64();
    p.finish();
    // Both must be positive before they are cast to unsigned below, where a negative count would
    // turn into a huge one.
    if (rows < 1 || dim < 1 || dim > kMaxFileDimension)
        file.fail("bad shape " + std::to_string(rows) + " x " + std::to_string(dim));
    if (settings.degree < 2 || settings.degree > kHnswMaxDegree || settings.ef_construction < 1 || settings.batch < 1 ||
        settings.batch > kHnswMaxBatch)
        file.fail("settings out of range (degree " + std::to_string(settings.degree) + ", ef_construction " +
                  std::to_string(settings.ef_construction) + ", batch " + std::to_string(settings.batch) + ")");
    // Widening comes before the product, which would overflow int32 for large shapes. For 60,000
    // rows of 784 floats it gives 188,160,000 bytes, and two int32 factors times 4 still fit in 64
    // bits.
    const uint64_t vector_bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(dim) * 4;
    if (vector_bytes > available_memory())
        file.fail("its " + format_bytes(vector_bytes) + " of vectors exceed the " + format_bytes(available_memory()) +
                  " this process may allocate");

    std::vector<uint8_t> levels = file.read_array<uint8_t>(kLevels, static_cast<uint64_t>(rows));
    // The levels decide how much link storage the constructor allocates, so each must equal the
    // draw for its seed, node and degree before they are used.
    for (int32_t i = 0; i < rows; ++i)
        if (levels[static_cast<size_t>(i)] != hnsw_level(settings.seed, i, settings.degree))
            file.fail("node " + std::to_string(i) + "'s level is not the draw of its seed");
    auto base = std::make_shared<Matrix>();
    base->rows = rows;
    base->dim = dim;
    const uint64_t values = static_cast<uint64_t>(rows) * static_cast<uint64_t>(dim);
    file.read_into(kVectors, values, &base->data);  // 64-byte aligned rows, as every Matrix
    for (float v : base->data)
        if (!std::isfinite(v)) file.fail("a base vector holds a value that is not finite");
    // The constructor plans and allocates the graph from the levels, then the links are read into it.
    HnswIndex index(std::move(base), metric, settings, library, std::move(levels));
    // The lengths come from the arrays the constructor sized, not from the file; read() refuses a
    // section of any other length.
    file.read(kLevel0, index.level0_.data(), index.level0_.size() * sizeof(int32_t));
    file.read(kUpper, index.upper_.data(), index.upper_.size() * sizeof(int32_t));
    // The levels were moved into the index, so they are read from there. At least one row is
    // certain here, so the maximum exists.
    const int32_t highest = *std::max_element(index.levels_.begin(), index.levels_.end());
    // The range tests come first because level_of(entry) uses the entry as a subscript.
    if (entry < 0 || entry >= rows || top != highest || index.level_of(entry) != top)
        file.fail("entry point " + std::to_string(entry) + " at level " + std::to_string(top) +
                  " is not a node of the top level");
    for (int32_t node = 0; node < rows; ++node)
        for (int32_t l = 0; l <= index.level_of(node); ++l) {
            const int32_t* links = index.links(node, l);
            if (links[0] < 0 || links[0] > index.capacity(l))
                file.fail("node " + std::to_string(node) + " has " + std::to_string(links[0]) + " links at level " +
                          std::to_string(l));
            // Ids start at slot 1, after the count. A target must itself reach level l, since a
            // search at that level goes on to read the target's links there: a level 2 link to a
            // node whose top level is 1 is refused.
            for (int32_t j = 1; j <= links[0]; ++j)
                if (links[j] < 0 || links[j] >= rows || links[j] == node || index.level_of(links[j]) < l)
                    file.fail("node " + std::to_string(node) + " links to " + std::to_string(links[j]) +
                              ", no node of level " + std::to_string(l));
        }
    // Both fields enter graph_hash(), so they must be set before the comparison.
    index.entry_ = entry;
    index.max_level_ = top;
    if (index.graph_hash() != hash) file.fail("the graph does not match its hash");
    return index;
}

// Covers the shape, the levels and the links in use, but not the vectors, the seed,
// ef_construction or the batch size. It trusts each link count as a length, so load() checks the
// counts first.
uint64_t HnswIndex::graph_hash() const {
    const int32_t shape[] = {base_->rows, base_->dim, settings_.degree, static_cast<int32_t>(metric_field(metric_)),
                             entry_, max_level_};
    uint64_t h = fnv1a64(shape, sizeof shape);
    h = fnv1a64(levels_.data(), levels_.size(), h);
    // Each call continues from the previous hash, so the order, by level and then by node, is part
    // of the stored value.
    for (int32_t l = 0; l <= max_level_; ++l)
        for (int32_t node = 0; node < base_->rows; ++node) {
            if (level_of(node) < l) continue;
            const int32_t* links = this->links(node, l);
            // The count is hashed with its ids and the unused slots are left out: a node with 3
            // links adds 4 ints, whatever its capacity.
            h = fnv1a64(links, (static_cast<size_t>(links[0]) + 1) * sizeof(int32_t), h);
        }
    return h;
}

}  // namespace ostrel_search
