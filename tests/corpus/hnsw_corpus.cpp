// The HNSW graph across architectures: builds small graphs (every metric, and over f16 and bf16 rows) on
// the ext path in use and
// prints their graph hashes and the hashes of their search results, in the corpus format that
// compare_hashes.cmake reads ("path P", then "name hash hash"). The x86-64 build writes its lines for
// the aarch64 build (under qemu-aarch64, neon and scalar) to compare with: one graph on every CPU.
// The data is integer-derived (an LCG's bits as floats), so no libm call differs between the two.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
    HnswSettings settings;
    settings.degree = 8;
    settings.ef_construction = 48;
    settings.batch = 64;
    const auto print = [&](const HnswIndex& index, const std::string& name) {
        const HnswResult found = index.search(queries, 10, 24, 2);
        const uint64_t graph = index.graph_hash(), results = hash_ids(found.ids) ^ hash_score_bits(found.keys);
        std::printf("ostrel_hnsw_graph_%s %016" PRIx64 " %016" PRIx64 "\n", name.c_str(), graph, graph);
        std::printf("ostrel_hnsw_results_%s %016" PRIx64 " %016" PRIx64 "\n", name.c_str(), results, results);
    };
    for (Metric metric : {Metric::l2, Metric::dot, Metric::cosine}) {
        HnswIndex index(base, metric, settings);
        index.build(3);
        print(index, metric_name(metric));
    }
    // The rows rounded to f16 (l2) and bf16 (cosine): their typed kernels' graphs.
    for (const auto& [type, metric] : {std::pair{ElementType::f16, Metric::l2}, std::pair{ElementType::bf16, Metric::cosine}}) {
        auto halves = std::make_shared<std::vector<uint16_t>>();
        for (float x : base->data) halves->push_back(type == ElementType::f16 ? f16_from_f32(x) : bf16_from_f32(x));
        HnswIndex index(HnswVectors::of_halves(type, halves, base->dim), metric, settings);
        index.build(3);
        print(index, std::string(element_type_name(type)) + "_" + metric_name(metric));
    }
    return 0;
}
