/*
 * Searches the base vectors exactly in a reduced element type and adds the outcome to
 * report->paths. A type other than b1 takes one pass: typed_exact_search finds the kRecallAt best
 * ids and one row is added. b1 takes two, a Hamming scan that keeps o.rerank candidates per query
 * and then a float32 rerank of those through the ExactScorer, with a row for the scan and another
 * for both stages together. data_source serves the refusals of the type conversions, in the HNSW
 * and IVF runs too.
 */
#include "dtype_run.h"

#include <string>
#include <vector>

#include "result_hash.h"
#include "typed_exact.h"

namespace ostrel_search {
namespace {

// Recall is measured twice over the same ids: against `truth`, the run's reference, and against
// `exact`, which isolates what the element type costs. The score hash stays with the caller,
// because the reranked b1 row has no keys to hash.
PathResult typed_row(const std::string& name, const std::string& kernel, ElementType type, int32_t dim,
                     const Neighbours& found, const Neighbours& truth, const Neighbours& exact, const Timing& time) {
    PathResult row{name, kernel, recall_at(found, truth, kRecallAt), time};
    row.ids_hash = hash_ids(found);
    row.typed = true;
    row.dtype = type;
    row.bytes_per_vector = bytes_per_vector(type, dim);
    row.recall_vs_f32 = recall_at(found, exact, kRecallAt);
    return row;
}

}  // namespace

// An HDF5 path wins over a base path. One HDF5 file supplies both sets, so a suffix tells them
// apart: "x.hdf5 (train)" for the base, "x.hdf5 (test)" for the queries.
std::string data_source(const Options& o, bool base) {
    if (!o.hdf5_path.empty()) return o.hdf5_path + (base ? " (train)" : " (test)");
    if (!o.base_path.empty()) return base ? o.base_path : o.query_path;
    return base ? "the generated base vectors" : "the generated queries";
}

void run_dtype(const Options& o, const ExactScorer& scorer, const Matrix& base, const Matrix& queries,
               const Neighbours& truth, const Neighbours& exact, Report* report) {
    const ElementType type = o.dtype;
    const std::string name = element_type_name(type);
    // o.rerank matters to b1 alone, so other types skip this test. It comes before TypedScorer, so
    // a refused run does not pay for the scorer; a value equal to base.rows passes and reranks the
    // whole set.
    if (type == ElementType::b1 && o.rerank > base.rows)
        throw UsageError("--rerank " + std::to_string(o.rerank) + " exceeds the " + std::to_string(base.rows) +
                         " base vectors");
    const TypedScorer typed(type, o.metric, report->preferred_width, base, queries, data_source(o, true),
                            data_source(o, false));
    report->i8_scale = typed.i8_scale();
    if (typed.overflowed() > 0)
        warn(report, std::to_string(typed.overflowed()) + " base values exceed the " + name +
                         " range and became infinities: their scores are not finite and rank last");
    if (type != ElementType::b1) {
        Neighbours found;
        std::vector<double> keys;
        const std::string label = "exact " + name;
        const Timing t = typed_exact_search(typed, kRecallAt, report->threads, &found, &keys, o.quiet, label.c_str());
        PathResult row = typed_row(label, typed.kernel(), type, base.dim, found, truth, exact, t);
        row.has_scores_hash = true;
        row.scores_hash = hash_key_bits(keys);
        report->paths.push_back(row);
        return;
    }
    // b1: the best --rerank candidates by Hamming distance (ties to the lower id), reranked exactly.
    Neighbours candidates;
    std::vector<double> distances;
    const Timing scan =
        typed_exact_search(typed, o.rerank, report->threads, &candidates, &distances, o.quiet, "b1 hamming");
    // The scan's own row reuses the head of the candidate lists instead of scanning again: the
    // candidates are best first, so the leading kRecallAt ids are the scan's answer.
    Neighbours first;
    first.rows = candidates.rows;
    first.k = kRecallAt;
    std::vector<CandidateList> lists(static_cast<size_t>(candidates.rows));
    for (size_t q = 0; q < lists.size(); ++q) {
        const int32_t* ids = candidates.row(q);
        for (size_t i = 0; i < static_cast<size_t>(candidates.k); ++i) {
            // `distances` is flat, candidates.k values per query: with k = 100, candidate 5 of
            // query 2 is at 2 * 100 + 5 = 205.
            lists[q].emplace_back(static_cast<float>(distances[q * static_cast<size_t>(candidates.k) + i]), ids[i]);
            if (i < static_cast<size_t>(kRecallAt)) first.ids.push_back(ids[i]);
        }
    }
    PathResult row = typed_row("b1 hamming", typed.kernel(), type, base.dim, first, truth, exact, scan);
    row.has_scores_hash = true;
    // Covers the distances of all o.rerank candidates, whereas ids_hash in this row covers the
    // leading kRecallAt ids.
    row.scores_hash = hash_key_bits(distances);
    report->paths.push_back(row);
    const std::string rerank_name = "b1 hamming + rerank " + std::to_string(o.rerank);
    Neighbours reranked;
    Timing total = rerank_all(scorer, queries, lists, kRecallAt, report->threads, &reranked, rerank_name.c_str(), o.quiet);
    // The rerank depends on the scan, so its row carries the time of both stages: a 2 s scan and a
    // 0.5 s rerank show as 2.5 s.
    total += scan;
    report->paths.push_back(typed_row(rerank_name, "+ " + kernel_label(o.library, scorer.kernels().exact_kernel, "ids"),
                                      type, base.dim, reranked, truth, exact, total));
}

}  // namespace ostrel_search
