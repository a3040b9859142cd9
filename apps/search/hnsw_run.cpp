/*
 * Takes an HNSW graph through a whole run: memory estimate, load or build, optional save, one
 * search per ef value, then the text and JSON output. load_hnsw_for hands its index to run_hnsw,
 * which builds one when it gets null. Loading also overwrites the metric in the options, so it has
 * to come before any code that reads the run's metric. run_hnsw leaves its figures in report->hnsw
 * and its rows in report->sweep, and both formatters return an empty string until h.ran is set
 * there.
 */
#include "hnsw_run.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "dtype_run.h"
#include "index_file.h"
#include "input_file.h"
#include "memory_plan.h"
#include "options.h"
#include "report.h"
#include "result_hash.h"
#include "search.h"

namespace ostrel_search {

namespace {

// The run's base vectors as the graph holds them: borrowed float32 rows, or f16 / bf16 patterns rounded
// from them.
HnswVectors graph_vectors(const Options& o, const Matrix& base) {
    // The deleter does nothing, so the shared_ptr merely borrows `base`, which must outlive the
    // graph. The rounded types below own their patterns through the shared vector instead.
    if (o.dtype == ElementType::f32)
        return HnswVectors::of_floats(std::shared_ptr<const Matrix>(&base, [](const Matrix*) {}));
    return HnswVectors::of_halves(o.dtype,
                                  std::make_shared<std::vector<uint16_t>>(halves_from_f32(o.dtype, base, data_source(o, true))),
                                  base.dim);
}

}  // namespace

void plan_hnsw(const Options& o, MemoryPlan* plan) {
    if (o.index != IndexChoice::hnsw) return;
    // A loaded index holds its file's sections (opened without blocking, as its reader will open it).
    if (!o.load_index_path.empty()) {
        // The file's size stands for the whole index, and the early return keeps the build
        // estimate and the vector copy below from being added to it.
        plan->index_bytes = InputFile(o.load_index_path, InputKind::regular).size();
        return;
    }
    // Level 0's list, level and offset per node, and twice the expected upper lists: a node reaches level
    // l >= 1 with probability M^-l, about rows / (M - 1) lists of M + 1 ints in all.
    const uint64_t rows = static_cast<uint64_t>(plan->base_rows), m = static_cast<uint64_t>(o.graph_degree);
    // With 1,000,000 rows and M = 16, level 0 takes (1 + 32) * 4 + 9 = 141 bytes a node,
    // 141,000,000 in all; the upper lists add 2 * 66,667 * 17 * 4 = 9,066,712. M must be at least
    // 2, because M - 1 is a divisor. The arithmetic is in uint64_t, so large row counts do not
    // wrap at 32 bits.
    plan->index_bytes = rows * ((1 + 2 * m) * 4 + 9) + 2 * (rows / (m - 1) + 1) * (m + 1) * 4;
    if (o.dtype != ElementType::f32)  // the graph's own copy of the vectors in their type
        plan->index_bytes += rows * static_cast<uint64_t>(bytes_per_vector(o.dtype, static_cast<int32_t>(plan->dim)));
}

std::unique_ptr<HnswIndex> load_hnsw_for(Options* o, const Matrix& base) {
    if (o->load_index_path.empty()) return nullptr;
    auto index = std::make_unique<HnswIndex>(HnswIndex::load(o->load_index_path, o->library));
    // A metric the user did not name is a default and gives way to the index's own; one that was
    // named must agree with it.
    if (o->metric_given && o->metric != index->metric())
        throw UsageError("--metric " + std::string(metric_name(o->metric)) + " contradicts " + o->load_index_path +
                         ", an index of metric " + metric_name(index->metric()));
    o->metric = index->metric();
    const HnswVectors& saved = index->vectors();
    // Checked before the vectors are compared, since the byte comparison below makes sense only
    // between rows of one type.
    if (saved.type != o->dtype)
        throw UsageError("--dtype " + std::string(element_type_name(o->dtype)) + " contradicts " + o->load_index_path +
                         ", an index of " + element_type_name(saved.type) + " vectors");
    // Other shapes skip the rounding: the empty HnswVectors lets the row count test below refuse
    // the file before memcmp reads a row.
    const HnswVectors run = saved.rows == base.rows && saved.dim == base.dim ? graph_vectors(*o, base) : HnswVectors{};
    // The comparison is by bit pattern over all rows at once, starting at row 0. For rounded types
    // it works because the run's rows go through the same rounding again; it is stricter than
    // comparing values, as 0.0 and -0.0 differ.
    if (run.rows != saved.rows || std::memcmp(saved.row(0), run.row(0), static_cast<size_t>(saved.rows) *
                                                                          static_cast<size_t>(saved.row_bytes())) != 0)
        throw InputError(o->load_index_path + ": an index of other base vectors (" + std::to_string(saved.rows) + " x " +
                         std::to_string(saved.dim) + ") than this run's (" + std::to_string(base.rows) + " x " +
                         std::to_string(base.dim) + ")");
    return index;
}

void run_hnsw(const Options& o, const Matrix& base, const Matrix& queries, const Neighbours& truth,
              std::unique_ptr<HnswIndex> index, Report* report) {
    if (!o.save_index_path.empty()) check_index_target(o.save_index_path);  // before the build, not after
    HnswSummary& h = report->hnsw;
    h.ran = true;
    h.loaded = index != nullptr;
    if (!index) {
        HnswSettings settings;
        settings.degree = o.graph_degree;
        settings.ef_construction = o.ef_construction;
        settings.batch = o.build_batch;
        settings.seed = o.seed;
        // The run's float32 vectors outlive the index: it borrows them.
        index = std::make_unique<HnswIndex>(graph_vectors(o, base), o.metric, settings, o.library);
        h.build = index->build(report->threads, o.quiet);
    }
    // Read back from the index rather than from the options, because a loaded graph keeps the
    // settings it was built with.
    h.degree = index->settings().degree;
    h.ef_construction = index->settings().ef_construction;
    h.batch = index->settings().batch;
    h.top_level = index->max_level();
    h.dtype = index->element_type();
    h.bytes_per_vector = index->vectors().row_bytes();
    h.graph_hash = index->graph_hash();
    if (!o.save_index_path.empty()) index->save(o.save_index_path);

    // One graph serves the whole sweep, so the rows differ by ef alone. recall stays at kRecallAt
    // results whatever ef is.
    for (int32_t ef : o.ef) {
        const HnswResult r = index->search(queries, kRecallAt, ef, report->threads);
        report->sweep.push_back(sweep_row("hnsw", "ef", ef, r.ids, r.keys, truth, r.time, r.distances));
    }
}

std::string format_hnsw_table(const Report& r) {
    const HnswSummary& h = r.hnsw;
    if (!h.ran) return "";
    char line[512];
    std::snprintf(line, sizeof line,
                  "\nHNSW index: M %d, ef_construction %d, build batch %d, top level %d, %s vectors (%lld bytes each), ",
                  h.degree, h.ef_construction, h.batch, h.top_level, element_type_name(h.dtype),
                  static_cast<long long>(h.bytes_per_vector));
    // Paths are appended to the string and kept out of `line`, whose fixed 512 bytes would cut a
    // long one short.
    std::string out = line;
    if (h.loaded) out += "loaded from " + r.options.load_index_path + "\n";
    else std::snprintf(line, sizeof line, "built in %.2f s (%.2f CPU s)\n", h.build.wall, h.build.cpu), out += line;
    if (!r.options.save_index_path.empty()) out += "saved to " + r.options.save_index_path + "\n";
    out += "graph hash (every level's links): " + hash_hex(h.graph_hash) + "\n\n";
    return out + format_sweep_rows(r);
}

// The hash is written as a string because many JSON readers hold numbers as doubles, which are
// exact for integers only up to 2^53. A loaded graph reports 0 for both build times, so the
// members are the same either way.
std::string hnsw_json(const Report& r) {
    const HnswSummary& h = r.hnsw;
    if (!h.ran) return "";
    std::ostringstream j;
    j << ",\n  \"index\": {\"kind\": \"hnsw\", \"graph_degree\": " << h.degree
      << ", \"ef_construction\": " << h.ef_construction << ", \"build_batch\": " << h.batch
      << ", \"top_level\": " << h.top_level << ", \"dtype\": " << json_string(element_type_name(h.dtype))
      << ", \"bytes_per_vector\": " << h.bytes_per_vector << ", \"loaded\": " << (h.loaded ? "true" : "false")
      << ", \"hash\": " << json_string(hash_hex(h.graph_hash))
      << ", \"seconds\": {\"build\": " << (h.loaded ? 0.0 : h.build.wall)
      << ", \"build_cpu\": " << (h.loaded ? 0.0 : h.build.cpu) << "}}";
    return j.str();
}

}  // namespace ostrel_search
