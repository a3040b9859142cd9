#include "hnsw_run.h"

#include <cstring>

#include "result_hash.h"

namespace ostrel_search {

std::unique_ptr<HnswIndex> load_hnsw_for(Options* o, const Matrix& base) {
    if (o->load_index_path.empty()) return nullptr;
    auto index = std::make_unique<HnswIndex>(HnswIndex::load(o->load_index_path, o->library));
    if (o->metric_given && o->metric != index->metric())
        throw UsageError("--metric " + std::string(metric_name(o->metric)) + " contradicts " + o->load_index_path +
                         ", an index of metric " + metric_name(index->metric()));
    o->metric = index->metric();
    const Matrix& saved = index->base();
    if (saved.rows != base.rows || saved.dim != base.dim ||
        std::memcmp(saved.data.data(), base.data.data(), base.data.size() * sizeof(float)) != 0)
        throw InputError(o->load_index_path + ": an index of other base vectors (" + std::to_string(saved.rows) + " x " +
                         std::to_string(saved.dim) + ") than this run's (" + std::to_string(base.rows) + " x " +
                         std::to_string(base.dim) + ")");
    return index;
}

void run_hnsw(const Options& o, const Matrix& base, const Matrix& queries, const Neighbours& truth,
              std::unique_ptr<HnswIndex> index, Report* report) {
    HnswSummary& h = report->hnsw;
    h.ran = true;
    h.loaded = index != nullptr;
    if (!index) {
        HnswSettings settings;
        settings.degree = o.graph_degree;
        settings.ef_construction = o.ef_construction;
        settings.batch = o.build_batch;
        settings.seed = o.seed;
        // The run's vectors outlive the index: it borrows them.
        index = std::make_unique<HnswIndex>(std::shared_ptr<const Matrix>(&base, [](const Matrix*) {}), o.metric,
                                            settings, o.library);
        h.build = index->build(report->threads, o.quiet);
    }
    h.degree = index->settings().degree;
    h.ef_construction = index->settings().ef_construction;
    h.batch = index->settings().batch;
    h.top_level = index->max_level();
    h.graph_hash = index->graph_hash();
    if (!o.save_index_path.empty()) index->save(o.save_index_path);

    const std::string kernel = kernel_label(o.library, kernels_of(index->metric()).exact_kernel, "ids");
    for (int32_t ef : o.ef) {
        const HnswResult r = index->search(queries, kRecallAt, ef, report->threads);
        PathResult row{"hnsw ef " + std::to_string(ef), kernel, recall_at(r.ids, truth, kRecallAt), r.time};
        row.ids_hash = hash_ids(r.ids);
        row.index = "hnsw";
        row.parameter = "ef";
        row.value = ef;
        row.candidates_per_query = static_cast<double>(r.distances) / std::max(1, queries.rows);
        report->paths.push_back(row);
    }
}

}  // namespace ostrel_search
