// The graph search shared by the queries and the inserts: a beam search per level whose expanded node's
// unvisited neighbours are scored in one _ids call, and the neighbour-selection heuristic.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "hnsw.h"
#include "topk.h"

namespace ostrel_search {

// A scored node, in the candidates' total order (topk.h).
struct HnswCandidate {
    float key;
    int32_t id;
};
inline bool hnsw_before(const HnswCandidate& a, const HnswCandidate& b) { return ranks_before(a.key, a.id, b.key, b.id); }
// As comparator objects, so the heap and sort calls inline them.
struct HnswBefore {
    bool operator()(const HnswCandidate& a, const HnswCandidate& b) const { return hnsw_before(a, b); }
};

// The squared magnitude of base vector `id` as a query's (cosine; 0 for the other metrics).
inline float hnsw_base_magnitude(const ExactScorer& scorer, int32_t id) {
    const std::vector<float>& m = scorer.base_magnitudes();
    return m.empty() ? 0.0f : m[static_cast<size_t>(id)];
}

// One worker's state, allocated once per worker and reused by every search it runs: visit marks by epoch
// (a search bumps the epoch instead of clearing n marks), the two heaps, the id and key buffers of one
// _ids call, and (f16 / bf16 rows) the widened rows of an insert's point and of a link candidate.
struct HnswIndex::Scratch {
    Scratch(size_t nodes, int32_t max_links, size_t widened)
        : visited(nodes, 0), ids(static_cast<size_t>(max_links)), keys(static_cast<size_t>(max_links)),
          point(widened), candidate(widened) {}
    void new_visit() {
        if (++epoch == 0) {  // wrapped after 65,535 searches (about 13,000 queries): clear once
            std::fill(visited.begin(), visited.end(), uint16_t{0});
            epoch = 1;
        }
    }
    std::vector<uint16_t> visited;  // 2 bytes per node: 120 KB for 60,000 nodes, half of L2 at most
    uint16_t epoch = 0;
    std::vector<HnswCandidate> frontier, best, found, selected;
    std::vector<int64_t> ids;
    std::vector<float> keys;
    std::vector<float> point, candidate;
    uint64_t distances = 0;  // exact scores computed
};

// The ef best nodes of `level` for the query, best first, into *out, starting from `entries` (already
// scored). Stops when the best unexpanded node is worse than the ef-th found.
void hnsw_search_layer(const HnswIndex& graph, const ExactScorer& scorer, const float* query, float query_magnitude,
                       int32_t level, size_t ef, const std::vector<HnswCandidate>& entries, HnswIndex::Scratch* s,
                       std::vector<HnswCandidate>* out);

// The heuristic selection of at most `keep` links from `candidates` (sorted best first): a candidate is
// kept unless a kept one is closer to it than the query is. Fewer than `keep` candidates are all kept.
void hnsw_select(const HnswVectors& vectors, const ExactScorer& scorer, const std::vector<HnswCandidate>& candidates,
                 size_t keep, HnswIndex::Scratch* s, std::vector<HnswCandidate>* out);

// The scratch of `worker`, made on its first use.
HnswIndex::Scratch& hnsw_scratch(const HnswIndex& graph, std::vector<std::unique_ptr<HnswIndex::Scratch>>* workers,
                                 int worker);

}  // namespace ostrel_search
