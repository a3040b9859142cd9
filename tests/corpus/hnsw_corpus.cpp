// The HNSW graph across architectures: builds small graphs (every metric) on the ext path in use and
// prints their graph hashes and the hashes of their search results, in the corpus format that
// compare_hashes.cmake reads ("path P", then "name hash hash"). The x86-64 build writes its lines for
// the aarch64 build (under qemu-aarch64, neon and scalar) to compare with: one graph on every CPU.
// The data is integer-derived (an LCG's bits as floats), so no libm call differs between the two.
#include <cinttypes>
#include <cstdio>
#include <memory>

#include <ostrel_simd_ext.h>

#include "hnsw.h"
#include "result_hash.h"

int main() {
    using namespace ostrel_search;
    auto base = std::make_shared<Matrix>();
    base->rows = 1500;
    base->dim = 24;
    uint32_t state = 2024;
    for (int64_t i = 0; i < int64_t{base->rows} * base->dim; ++i) {
        state = state * 1664525u + 1013904223u;
        base->data.push_back(static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
    }
    Matrix queries = *base;
    queries.rows = 40;
    queries.data.resize(static_cast<size_t>(queries.rows) * static_cast<size_t>(queries.dim));
    std::printf("path %s\n", ostrel_ext_path_name());
    for (Metric metric : {Metric::l2, Metric::dot, Metric::cosine}) {
        HnswSettings settings;
        settings.degree = 8;
        settings.ef_construction = 48;
        settings.batch = 64;
        HnswIndex index(base, metric, settings);
        index.build(3);
        const HnswResult found = index.search(queries, 10, 24, 2);
        const uint64_t graph = index.graph_hash(), results = hash_ids(found.ids) ^ hash_score_bits(found.keys);
        std::printf("ostrel_hnsw_graph_%s %016" PRIx64 " %016" PRIx64 "\n", metric_name(metric), graph, graph);
        std::printf("ostrel_hnsw_results_%s %016" PRIx64 " %016" PRIx64 "\n", metric_name(metric), results, results);
    }
    return 0;
}
