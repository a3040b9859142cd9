/*
 * Finds near neighbours of a vector by walking a layered graph, and picks which of them become
 * links. Queries enter at the graph's entry point, narrow to one node per upper level, then run a
 * wide beam on level 0; the insert code calls the same layer search and selection. Working memory
 * lives in a per-worker scratch, whose id and key buffers are overwritten by each scoring call.
 * The graph is only read here, so its links must not change while a search runs.
 */
#include "hnsw_search.h"

#include <algorithm>
#include <limits>

namespace ostrel_search {
namespace {

// Heap orders: the frontier pops its best node, the found set drops its worst.
struct BestOnTop {
    // The standard heap functions put the greatest element on top, so swapping the arguments
    // brings the best candidate there.
    bool operator()(const HnswCandidate& a, const HnswCandidate& b) const { return hnsw_before(b, a); }
};
constexpr BestOnTop best_on_top;
constexpr HnswBefore worst_on_top;

// A candidate joins the frontier and the found set, which then drops its worst beyond ef.
inline void admit(const HnswCandidate& c, size_t ef, std::vector<HnswCandidate>* frontier,
                  std::vector<HnswCandidate>* best) {
    // The frontier is never trimmed: a candidate that falls out of the found set stays queued
    // until it is popped or the search stops.
    frontier->push_back(c);
    std::push_heap(frontier->begin(), frontier->end(), best_on_top);
    best->push_back(c);
    std::push_heap(best->begin(), best->end(), worst_on_top);
    if (best->size() > ef) {
        std::pop_heap(best->begin(), best->end(), worst_on_top);
        best->pop_back();
    }
}

// A candidate's links are checked against the kept ones this many at a time: one _ids call per group, and
// most rejections come from the first (closest) kept links, so the rest is rarely scored.
constexpr size_t kSelectGroup = 4;

}  // namespace

void hnsw_search_layer(const HnswIndex& graph, const ExactScorer& scorer, const float* query, float query_magnitude,
                       int32_t level, size_t ef, const std::vector<HnswCandidate>& entries, HnswIndex::Scratch* s,
                       std::vector<HnswCandidate>* out) {
    // Each level needs its own visit: a node marked on the level above must be reachable again on
    // this one.
    s->new_visit();
    std::vector<HnswCandidate>& frontier = s->frontier;
    std::vector<HnswCandidate>& best = s->best;
    frontier.clear();
    best.clear();
    for (const HnswCandidate& e : entries) {
        uint16_t& mark = s->visited[static_cast<size_t>(e.id)];
        // Repeated entries are admitted once, so the result holds no id twice.
        if (mark == s->epoch) continue;
        mark = s->epoch;
        admit(e, ef, &frontier, &best);
    }
    const auto* rows = static_cast<const char*>(graph.vectors().row(0));
    const auto row_bytes = static_cast<size_t>(graph.vectors().row_bytes());
    while (!frontier.empty()) {
        std::pop_heap(frontier.begin(), frontier.end(), best_on_top);
        const HnswCandidate c = frontier.back();
        frontier.pop_back();
        // Everything left in the frontier ranks no better than c. With ef = 2 and found keys 0.3
        // and 0.5, popping 0.6 ends the search; with only one node found it would go on.
        if (best.size() >= ef && hnsw_before(best.front(), c)) break;
        // The next node to expand is most likely the frontier's best: its links load while this one's score.
        if (!frontier.empty()) __builtin_prefetch(graph.links(frontier.front().id, level));
        const int32_t* links = graph.links(c.id, level);
        int64_t count = 0;
        for (int32_t j = 1; j <= links[0]; ++j) {
            const int32_t id = links[j];
            uint16_t& mark = s->visited[static_cast<size_t>(id)];
            if (mark == s->epoch) continue;
            // Marked before scoring, so a node linked from several expanded nodes is scored at
            // most once per search, even if it is then rejected.
            mark = s->epoch;
            __builtin_prefetch(rows + static_cast<size_t>(id) * row_bytes);
            s->ids[static_cast<size_t>(count++)] = id;
        }
        if (count == 0) continue;
        scorer.keys_of_ids(query, query_magnitude, s->ids.data(), count, s->keys.data());
        s->distances += static_cast<uint64_t>(count);
        for (int64_t j = 0; j < count; ++j) {
            const HnswCandidate n{s->keys[static_cast<size_t>(j)], static_cast<int32_t>(s->ids[static_cast<size_t>(j)])};
            // The bound is read afresh for each neighbour, since admitting an earlier one may have
            // tightened it.
            if (best.size() >= ef && !hnsw_before(n, best.front())) continue;
            admit(n, ef, &frontier, &best);
        }
    }
    out->assign(best.begin(), best.end());
    // The found set is in heap order with its worst in front; callers rely on element 0 being the
    // best.
    std::sort(out->begin(), out->end(), HnswBefore());
}

// Candidate keys must be measured from the point whose links are being chosen, and out must not be
// the candidates vector, which is read after out is cleared. The scratch's point buffer is left
// alone, because an insert still holds its widened query there.
void hnsw_select(const HnswVectors& vectors, const ExactScorer& scorer, const std::vector<HnswCandidate>& candidates,
                 size_t keep, HnswIndex::Scratch* s, std::vector<HnswCandidate>* out) {
    out->clear();
    if (candidates.size() <= keep) {
        out->assign(candidates.begin(), candidates.end());
        return;
    }
    for (const HnswCandidate& c : candidates) {
        if (out->size() >= keep) break;
        const float* row = vectors.as_query(c.id, s->candidate.data());
        const float magnitude = hnsw_base_magnitude(scorer, c.id);
        bool good = true;
        // Ten kept links are checked as groups of 4, 4 and 2, and a rejection in one group skips
        // the later ones.
        for (size_t first = 0; good && first < out->size(); first += kSelectGroup) {
            const size_t n = std::min(kSelectGroup, out->size() - first);
            for (size_t j = 0; j < n; ++j) s->ids[j] = (*out)[first + j].id;
            scorer.keys_of_ids(row, magnitude, s->ids.data(), static_cast<int64_t>(n), s->keys.data());
            s->distances += n;
            // Strictly closer only: equal keys (duplicates) do not prune, and a NaN key prunes nothing.
            for (size_t j = 0; j < n; ++j)
                if (s->keys[j] < c.key) good = false;
        }
        // Rejected candidates are not brought back to fill up the list, so fewer than keep links
        // can result even from a longer candidate list.
        if (good) out->push_back(c);
    }
}

HnswIndex::Scratch& hnsw_scratch(const HnswIndex& graph, std::vector<std::unique_ptr<HnswIndex::Scratch>>* workers,
                                 int worker) {
    std::unique_ptr<HnswIndex::Scratch>& s = (*workers)[static_cast<size_t>(worker)];
    if (!s) {
        // The buffers must hold either a full level 0 link list or the other members of a batch:
        // degree 16 and batch 256 give max(32, 256) + 1 = 257 entries.
        const int32_t most = std::max(graph.capacity(0), graph.settings().batch) + 1;
        const size_t widened = graph.element_type() == ElementType::f32 ? 0 : static_cast<size_t>(graph.dim());
        s = std::make_unique<HnswIndex::Scratch>(static_cast<size_t>(graph.rows()), most, widened);
    }
    return *s;
}

HnswResult HnswIndex::search(const Matrix& queries, int32_t k, int32_t ef, int threads) const {
    if (queries.dim != dim())
        throw std::invalid_argument("queries of dimension " + std::to_string(queries.dim) + " against an index of " +
                                    std::to_string(dim()));
    if (k < 1 || ef < k) throw std::invalid_argument("search needs 1 <= k <= ef");
    HnswResult r;
    const size_t kk = static_cast<size_t>(k);
    r.ids.rows = queries.rows;
    r.ids.k = k;
    r.ids.ids.assign(static_cast<size_t>(queries.rows) * kk, -1);
    // Rows are prefilled so that a query finding fewer than k nodes keeps -1 and NaN in its tail.
    r.keys.assign(r.ids.ids.size(), std::numeric_limits<float>::quiet_NaN());
    std::vector<std::unique_ptr<Scratch>> workers(static_cast<size_t>(std::max(threads, 1)));
    std::vector<uint64_t> distances(static_cast<size_t>(queries.rows), 0);
    r.time = parallel_for(static_cast<size_t>(queries.rows), 16, threads, [&](size_t begin, size_t end, int worker) {
        Scratch& s = hnsw_scratch(*this, &workers, worker);
        std::vector<HnswCandidate> entry(1);
        for (size_t q = begin; q < end; ++q) {
            const uint64_t before = s.distances;
            const float* query = queries.row(q);
            const float magnitude = scorer_->magnitude_squared(query);
            entry[0] = {scorer_->key(query, magnitude, entry_), entry_};
            s.distances += 1;
            for (int32_t level = max_level_; level > 0; --level) {
                hnsw_search_layer(*this, *scorer_, query, magnitude, level, 1, entry, &s, &s.found);
                // The layer search always returns at least its entry, so element 0 exists; its key
                // stays valid one level down because the query is the same.
                entry[0] = s.found[0];
            }
            hnsw_search_layer(*this, *scorer_, query, magnitude, 0, static_cast<size_t>(ef), entry, &s, &s.found);
            for (size_t i = 0; i < kk && i < s.found.size(); ++i) {
                r.ids.ids[q * kk + i] = s.found[i].id;
                r.keys[q * kk + i] = s.found[i].key;
            }
            // The scratch counter runs on across queries, so the difference is this query's share,
            // stored in its own slot without sharing a total between workers.
            distances[q] = s.distances - before;
        }
    });
    for (uint64_t d : distances) r.distances += d;
    return r;
}

}  // namespace ostrel_search
