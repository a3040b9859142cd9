// One batch of inserts: the members' searches in parallel against the graph as it was before the batch,
// then the links committed (each member's own in point order, each node's incoming ones by node).
#include <algorithm>

#include "hnsw_search.h"

namespace ostrel_search {
namespace {

// The links of point p at each of its levels, from the graph before the batch (entry point `entry` at
// level `top`) and from the other members of the batch [first, first + count).
void plan_links(const HnswIndex& graph, const ExactScorer& scorer, int32_t p, int32_t first, int32_t count,
                int32_t entry_point, int32_t top, HnswIndex::Scratch* s, std::vector<std::vector<int32_t>>* plan) {
    const HnswVectors& vectors = graph.vectors();
    const float* query = vectors.as_query(p, s->point.data());
    const float magnitude = hnsw_base_magnitude(scorer, p);
    const int32_t level = graph.level_of(p);

    std::vector<HnswCandidate> mates;
    mates.reserve(static_cast<size_t>(count));
    int64_t m = 0;
    for (int32_t b = first; b < first + count; ++b)
        if (b != p) s->ids[static_cast<size_t>(m++)] = b;
    scorer.keys_of_ids(query, magnitude, s->ids.data(), m, s->keys.data());
    s->distances += static_cast<uint64_t>(m);
    for (int64_t j = 0; j < m; ++j)
        mates.push_back({s->keys[static_cast<size_t>(j)], static_cast<int32_t>(s->ids[static_cast<size_t>(j)])});

    std::vector<HnswCandidate> entry{{scorer.key(query, magnitude, entry_point), entry_point}};
    s->distances += 1;
    for (int32_t l = top; l > level; --l) {
        hnsw_search_layer(graph, scorer, query, magnitude, l, 1, entry, s, &s->found);
        entry[0] = s->found[0];
    }
    plan->assign(static_cast<size_t>(level) + 1, {});
    std::vector<HnswCandidate> candidates;
    for (int32_t l = level; l >= 0; --l) {
        candidates.clear();
        if (l <= top) {
            hnsw_search_layer(graph, scorer, query, magnitude, l, static_cast<size_t>(graph.settings().ef_construction),
                              entry, s, &s->found);
            candidates = s->found;
            entry[0] = s->found[0];
        }
        // A member of the batch joins the candidates where it would have entered the beam had it been in
        // the graph: among the ef_construction best of the level.
        const size_t beam = static_cast<size_t>(graph.settings().ef_construction);
        const size_t found = candidates.size();
        for (const HnswCandidate& mate : mates)
            if (graph.level_of(mate.id) >= l && (found < beam || hnsw_before(mate, candidates[found - 1])))
                candidates.push_back(mate);
        std::sort(candidates.begin(), candidates.end(), HnswBefore());
        if (candidates.size() > beam) candidates.resize(beam);
        hnsw_select(vectors, scorer, candidates, static_cast<size_t>(graph.settings().degree), s, &s->selected);
        std::vector<int32_t>& links = (*plan)[static_cast<size_t>(l)];
        for (const HnswCandidate& c : s->selected) links.push_back(c.id);
    }
}

struct Edge {
    int32_t level, target, source;
    bool operator<(const Edge& o) const {
        if (level != o.level) return level < o.level;
        if (target != o.target) return target < o.target;
        return source < o.source;
    }
};

}  // namespace

Timing HnswIndex::insert_batch(int32_t first, int32_t count, int threads,
                               std::vector<std::unique_ptr<Scratch>>* workers) {
    std::vector<std::vector<std::vector<int32_t>>> plans(static_cast<size_t>(count));
    const int32_t entry_point = entry_, top = max_level_;
    Timing t = parallel_for(static_cast<size_t>(count), 1, threads, [&](size_t begin, size_t end, int worker) {
        Scratch& s = hnsw_scratch(*this, workers, worker);
        for (size_t i = begin; i < end; ++i)
            plan_links(*this, *scorer_, first + static_cast<int32_t>(i), first, count, entry_point, top, &s, &plans[i]);
    });

    // The members' own links, and the edges they add to other nodes' lists, in point order.
    std::vector<Edge> edges;
    for (size_t i = 0; i < plans.size(); ++i) {
        const int32_t p = first + static_cast<int32_t>(i);
        for (size_t l = 0; l < plans[i].size(); ++l) {
            int32_t* links = links_mutable(p, static_cast<int32_t>(l));
            links[0] = static_cast<int32_t>(plans[i][l].size());
            std::copy(plans[i][l].begin(), plans[i][l].end(), links + 1);
            for (int32_t target : plans[i][l]) edges.push_back({static_cast<int32_t>(l), target, p});
        }
    }
    std::sort(edges.begin(), edges.end());
    std::vector<size_t> groups;  // start of each (level, target) run
    for (size_t e = 0; e < edges.size(); ++e)
        if (e == 0 || edges[e].level != edges[e - 1].level || edges[e].target != edges[e - 1].target) groups.push_back(e);
    groups.push_back(edges.size());

    // Each node's incoming links: appended while its list has room, otherwise the old and new links
    // together reselected by the heuristic from the node's own point of view. A group writes only its
    // node's list at its level, so groups run in parallel.
    t += parallel_for(groups.size() - 1, 16, threads, [&](size_t begin, size_t end, int worker) {
        Scratch& s = hnsw_scratch(*this, workers, worker);
        std::vector<int32_t> merged;
        std::vector<int64_t> ids;
        std::vector<float> keys;
        std::vector<HnswCandidate> candidates;
        for (size_t g = begin; g < end; ++g) {
            const Edge& head = edges[groups[g]];
            int32_t* links = links_mutable(head.target, head.level);
            merged.assign(links + 1, links + 1 + links[0]);
            for (size_t e = groups[g]; e < groups[g + 1]; ++e)
                if (std::find(merged.begin(), merged.end(), edges[e].source) == merged.end())
                    merged.push_back(edges[e].source);
            const size_t cap = static_cast<size_t>(capacity(head.level));
            if (merged.size() > cap) {
                ids.assign(merged.begin(), merged.end());
                keys.resize(ids.size());
                scorer_->keys_of_ids(vectors_.as_query(head.target, s.point.data()),
                                     hnsw_base_magnitude(*scorer_, head.target), ids.data(),
                                     static_cast<int64_t>(ids.size()), keys.data());
                candidates.clear();
                for (size_t j = 0; j < ids.size(); ++j) candidates.push_back({keys[j], static_cast<int32_t>(ids[j])});
                std::sort(candidates.begin(), candidates.end(), HnswBefore());
                hnsw_select(vectors_, *scorer_, candidates, cap, &s, &s.selected);
                merged.clear();
                for (const HnswCandidate& c : s.selected) merged.push_back(c.id);
            }
            links[0] = static_cast<int32_t>(merged.size());
            std::copy(merged.begin(), merged.end(), links + 1);
        }
    });

    for (int32_t p = first; p < first + count; ++p)
        if (level_of(p) > max_level_) max_level_ = level_of(p), entry_ = p;
    return t;
}

}  // namespace ostrel_search
