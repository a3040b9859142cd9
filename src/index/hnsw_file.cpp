// The HNSW index file (index_file.h framing) and the graph hash.
// Kind IndexKind::hnsw, version 2 (what a float32 index still writes, version 1: PARM without the element
// type).
//   PARM  u32 metric, i32 rows, i32 dim, i32 degree, i32 ef_construction, i32 batch, u64 seed,
//         i32 entry point, i32 top level, u64 graph hash, u32 element type (f32, f16 or bf16)
//   LEVL  u8 per node: its top level (the draw of hnsw_level, checked on load)
//   LNK0  i32 per node: count, then 2 M ids (level 0)
//   LNKU  i32: levels 1.. of every node with any, in node order, (M + 1) ints per level
//   VECS  the base vectors in the element type, row-major (f16 / bf16: u16 patterns)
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
constexpr uint32_t kHnswFloatVersion = 1, kHnswVersion = 2;
constexpr uint32_t kParameters = section_tag("PARM"), kLevels = section_tag("LEVL"), kLevel0 = section_tag("LNK0"),
                   kUpper = section_tag("LNKU"), kVectors = section_tag("VECS");
}  // namespace

void HnswIndex::save(const std::string& path) const {
    FieldWriter p;
    p.u32(metric_field(metric_));
    p.i32(rows());
    p.i32(dim());
    p.i32(settings_.degree);
    p.i32(settings_.ef_construction);
    p.i32(settings_.batch);
    p.u64(settings_.seed);
    p.i32(entry_);
    p.i32(max_level_);
    p.u64(graph_hash());
    const bool floats = vectors_.type == ElementType::f32;
    if (!floats) p.u32(element_type_field(vectors_.type));
    write_index_file(path, kHnswKind, floats ? kHnswFloatVersion : kHnswVersion,
                     {p.section(kParameters),
                      {kLevels, levels_.data(), levels_.size()},
                      {kLevel0, level0_.data(), level0_.size() * sizeof(int32_t)},
                      {kUpper, upper_.data(), upper_.size() * sizeof(int32_t)},
                      {kVectors, vectors_.row(0), static_cast<size_t>(rows()) * static_cast<size_t>(vectors_.row_bytes())}});
}

HnswIndex HnswIndex::load(const std::string& path, Library library) {
    IndexFileReader file(path, kHnswKind, kHnswFloatVersion, kHnswVersion, "an HNSW index");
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
    const ElementType type = file.version() >= kHnswVersion ? element_type_from_field(p.u32(), file) : ElementType::f32;
    p.finish();
    if (!scores_as_f32(type))
        file.fail(std::string("vectors of element type ") + element_type_name(type) + " (an HNSW index holds f32, f16 or bf16)");
    if (rows < 1 || dim < 1 || dim > kMaxFileDimension)
        file.fail("bad shape " + std::to_string(rows) + " x " + std::to_string(dim));
    if (settings.degree < 2 || settings.degree > kHnswMaxDegree || settings.ef_construction < 1 || settings.batch < 1 ||
        settings.batch > kHnswMaxBatch)
        file.fail("settings out of range (degree " + std::to_string(settings.degree) + ", ef_construction " +
                  std::to_string(settings.ef_construction) + ", batch " + std::to_string(settings.batch) + ")");
    const uint64_t vector_bytes =
        static_cast<uint64_t>(rows) * static_cast<uint64_t>(bytes_per_vector(type, dim));
    if (vector_bytes > available_memory())
        file.fail("its " + format_bytes(vector_bytes) + " of vectors exceed the " + format_bytes(available_memory()) +
                  " this process may allocate");

    std::vector<uint8_t> levels = file.read_array<uint8_t>(kLevels, static_cast<uint64_t>(rows));
    for (int32_t i = 0; i < rows; ++i)
        if (levels[static_cast<size_t>(i)] != hnsw_level(settings.seed, i, settings.degree))
            file.fail("node " + std::to_string(i) + "'s level is not the draw of its seed");
    const uint64_t values = static_cast<uint64_t>(rows) * static_cast<uint64_t>(dim);
    HnswVectors vectors;
    if (type == ElementType::f32) {
        auto base = std::make_shared<Matrix>();
        base->rows = rows;
        base->dim = dim;
        file.read_into(kVectors, values, &base->data);  // 64-byte aligned rows, as every Matrix
        for (float v : base->data)
            if (!std::isfinite(v)) file.fail("a base vector holds a value that is not finite");
        vectors = HnswVectors::of_floats(std::move(base));
    } else {
        auto halves = std::make_shared<std::vector<uint16_t>>(file.read_array<uint16_t>(kVectors, values));
        try {
            vectors = HnswVectors::of_halves(type, std::move(halves), dim);
        } catch (const std::invalid_argument&) {
            file.fail("a base vector holds a value that is not finite");
        }
    }
    // The constructor plans and allocates the graph from the levels, then the links are read into it.
    HnswIndex index(std::move(vectors), metric, settings, library, std::move(levels));
    file.read(kLevel0, index.level0_.data(), index.level0_.size() * sizeof(int32_t));
    file.read(kUpper, index.upper_.data(), index.upper_.size() * sizeof(int32_t));
    const int32_t highest = *std::max_element(index.levels_.begin(), index.levels_.end());
    if (entry < 0 || entry >= rows || top != highest || index.level_of(entry) != top)
        file.fail("entry point " + std::to_string(entry) + " at level " + std::to_string(top) +
                  " is not a node of the top level");
    for (int32_t node = 0; node < rows; ++node)
        for (int32_t l = 0; l <= index.level_of(node); ++l) {
            const int32_t* links = index.links(node, l);
            if (links[0] < 0 || links[0] > index.capacity(l))
                file.fail("node " + std::to_string(node) + " has " + std::to_string(links[0]) + " links at level " +
                          std::to_string(l));
            for (int32_t j = 1; j <= links[0]; ++j)
                if (links[j] < 0 || links[j] >= rows || links[j] == node || index.level_of(links[j]) < l)
                    file.fail("node " + std::to_string(node) + " links to " + std::to_string(links[j]) +
                              ", no node of level " + std::to_string(l));
        }
    index.entry_ = entry;
    index.max_level_ = top;
    if (index.graph_hash() != hash) file.fail("the graph does not match its hash");
    return index;
}

uint64_t HnswIndex::graph_hash() const {
    const int32_t shape[] = {rows(), dim(), settings_.degree, static_cast<int32_t>(metric_field(metric_)),
                             entry_, max_level_};
    uint64_t h = fnv1a64(shape, sizeof shape);
    h = fnv1a64(levels_.data(), levels_.size(), h);
    for (int32_t l = 0; l <= max_level_; ++l)
        for (int32_t node = 0; node < rows(); ++node) {
            if (level_of(node) < l) continue;
            const int32_t* links = this->links(node, l);
            h = fnv1a64(links, (static_cast<size_t>(links[0]) + 1) * sizeof(int32_t), h);
        }
    return h;
}

}  // namespace ostrel_search
