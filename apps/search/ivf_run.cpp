/*
 * Runs the IVF-PQ index from options to output: it estimates memory, builds or loads the index,
 * saves it when asked, searches once per probe value and formats the result. run_ivf drives the
 * work and fills report->ivf and report->sweep, which the table and JSON functions read later;
 * both return an empty string unless ran is set. For a rounded element type the index is first
 * made over float32 copies of the rounded rows, then switched to the rounded rows for its rerank.
 * sweep_row is shared with the HNSW run, so both kinds of index give rows of one shape.
 */
#include "ivf_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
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

// The training sample of both k-means: --train, but at least 32 points per list (at 1,024 lists 32,768).
int32_t ivf_sample(const Options& o) { return std::max(o.train, 32 * std::min(o.lists, (1 << 26))); }

// steady_clock never steps back, so a change of the system time cannot produce a negative or
// inflated duration.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}


// Six significant digits, with an exponent for small values: 12.3456789 gives 12.3457 and
// 0.0000123456789 gives 1.23457e-05, both valid JSON numbers.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Fills one side of the figures: a load sets load_seconds and `loaded` and leaves the build times
// at zero, a build does the reverse. On a load the list count, subspaces and encoding in the
// options are not consulted; run_ivf reads them back from the index.
IvfPqIndex build_or_load(const Options& o, const Matrix& base, int threads, IvfFigures* f) {
    if (!o.load_index_path.empty()) {
        const auto t0 = std::chrono::steady_clock::now();
        IvfPqIndex index = IvfPqIndex::load(o.load_index_path, base, o.library);
        f->load_seconds = seconds_since(t0);
        f->loaded = true;
        // The file's metric is known only once it is loaded. Unlike the HNSW load, a difference is
        // refused even when the metric was left at its default.
        if (index.metric() != o.metric)
            throw InputError(o.load_index_path + ": an index for metric " + metric_name(index.metric()) +
                             ", the run's metric is " + metric_name(o.metric));
        return index;
    }
    IvfPqSettings s;
    s.lists = o.lists;
    s.subspaces = o.subspaces;
    s.encoding = o.encoding;
    s.train = ivf_sample(o);
    // One iteration count serves both the coarse and the PQ k-means.
    s.coarse_iterations = o.iterations;
    s.pq_iterations = o.iterations;
    s.seed = o.seed;
    s.threads = threads;
    s.quiet = o.quiet;
    return IvfPqIndex::build(base, o.metric, s, o.library, &f->build);
}

}  // namespace

// Recall is taken at kRecallAt whatever `value` is, so rows with different parameters compare
// directly. The two hashes let runs be checked for identical ids and identical key bits.
SweepRow sweep_row(const char* index, const char* parameter, int64_t value, const Neighbours& found,
                   const std::vector<float>& keys, const Neighbours& truth, const Timing& time, uint64_t candidates) {
    SweepRow row;
    row.index = index;
    row.parameter = parameter;
    row.value = value;
    row.recall = recall_at(found, truth, kRecallAt);
    row.time = time;
    row.candidates = candidates;
    row.ids_hash = hash_ids(found);
    row.keys_hash = hash_score_bits(keys);
    return row;
}

void plan_ivf(const Options& o, MemoryPlan* plan) {
    if (o.index != IndexChoice::ivf) return;
    plan->lists = o.lists;
    // A loaded index needs no k-means, hence no training sample.
    plan->train = o.load_index_path.empty() ? ivf_sample(o) : 0;
    // A loaded index holds its file's sections: counted with the data before either is read (the file
    // opened without blocking, as its reader will open it).
    if (!o.load_index_path.empty()) plan->index_bytes = InputFile(o.load_index_path, InputKind::regular).size();
    // Added to the index file's size when there is one. For f16 at dimension 128 a row costs 2 *
    // 128 = 256 bytes rounded and 4 * 128 = 512 widened, so 1,000,000 rows add 768,000,000 bytes.
    // The widened part is a peak: run_ivf frees it before searching.
    if (o.dtype != ElementType::f32)  // the rounded rows, and their widened copy while the index is built
        plan->index_bytes += static_cast<uint64_t>(plan->base_rows) *
                             static_cast<uint64_t>(bytes_per_vector(o.dtype, static_cast<int32_t>(plan->dim)) +
                                                   plan->dim * static_cast<int64_t>(sizeof(float)));
}

void run_ivf(const Options& o, const Matrix& base, const Matrix& queries, const Neighbours& truth, Report* report) {
    // Refused before any conversion or build, as are an excessive rerank and an unusable save
    // path, so a bad argument does not cost a long build.
    if (kernels_of(o.metric).normalized)
        throw UsageError("--index ivf scores l2 and dot; for the cosine, normalize the vectors and use --metric dot");
    if (o.rerank > base.rows)
        throw UsageError("--rerank " + std::to_string(o.rerank) + " exceeds the " + std::to_string(base.rows) +
                         " base vectors");
    if (!o.save_index_path.empty()) check_index_target(o.save_index_path);  // before the build, not after
    IvfFigures& f = report->ivf;
    f.ran = true;
    f.dtype = o.dtype;
    f.bytes_per_vector = bytes_per_vector(o.dtype, base.dim);
    // f16 / bf16: the index is built (or loaded) over the rounded rows widened, then reranks from the
    // rounded rows; the widened copy goes once the build is done.
    std::vector<uint16_t> halves;
    std::unique_ptr<Matrix> widened;
    if (o.dtype != ElementType::f32) {
        halves = halves_from_f32(o.dtype, base, data_source(o, true));
        // Widening the rounded rows, instead of using `base`, makes the index learn from the same
        // values that its rerank will read.
        widened = std::make_unique<Matrix>(widened_rows(o.dtype, halves.data(), base.rows, base.dim));
    }
    IvfPqIndex index = build_or_load(o, widened ? *widened : base, report->threads, &f);
    if (widened) {
        // The switch has to come before the reset, which frees the rows the index was built over.
        // The index is given a raw pointer, so `halves` must not be resized from here on; it is
        // declared before the index and therefore destroyed after it.
        index.rerank_from_halves(o.dtype, halves.data());
        widened.reset();
    }
    std::vector<int32_t> probes = o.probes;
    // Default probe values adapt to the index, while values the user gave are kept and refused
    // below if too large. With 20 lists, a default of 32 is dropped silently but a given 32 is an
    // error.
    if (!o.probes_given)
        probes.erase(std::remove_if(probes.begin(), probes.end(), [&](int32_t p) { return p > index.lists(); }),
                     probes.end());
    const int32_t largest_probe = *std::max_element(probes.begin(), probes.end());
    // Compared with the index's own list count, which for a loaded index can differ from o.lists;
    // that is why the test waits until the index exists.
    if (largest_probe > index.lists())
        throw UsageError("--probe " + std::to_string(largest_probe) + " exceeds the index's " +
                         std::to_string(index.lists()) + " lists");
    if (!o.save_index_path.empty()) {
        const auto t0 = std::chrono::steady_clock::now();
        index.save(o.save_index_path);
        f.save_seconds = seconds_since(t0);
    }
    f.encoding = encoding_name(index.encoding());
    f.lists = index.lists();
    f.subspaces = index.subspaces();
    f.index_hash = index.content_hash();
    f.index_bytes = index.memory_bytes();
    // Starts at the largest value so that the first list replaces it, while largest_list starts at
    // 0. Sizes 40, 12 and 77 leave 12 and 77.
    f.smallest_list = UINT64_MAX;
    for (int32_t l = 0; l < index.lists(); ++l) {
        f.smallest_list = std::min(f.smallest_list, index.list_size(l));
        f.largest_list = std::max(f.largest_list, index.list_size(l));
    }
    // The index, the rerank depth and the queries stay fixed across the loop, so a change between
    // rows comes from the probe count.
    for (const int32_t probe : probes) {
        Progress progress("ivf probe " + std::to_string(probe), 1, o.quiet);
        const IvfSearchResult found = index.search(queries, kRecallAt, probe, o.rerank, report->threads);
        progress.finish(found.time.wall);
        report->sweep.push_back(
            sweep_row("ivf-pq", "probe", probe, found.ids, found.keys, truth, found.time, found.candidates));
    }
}

// `line` is a buffer used for one piece at a time and streamed out before it is overwritten.
std::string format_ivf_table(const Report& r) {
    const IvfFigures& f = r.ivf;
    if (!f.ran) return "";
    std::ostringstream out;
    char line[512];
    std::snprintf(line, sizeof line,
                  "\nIVF-PQ index: %d lists (%llu to %llu vectors), PQ %d subspaces x 256 on the %s, rerank %d "
                  "over %s vectors (%lld bytes each), %s beside them\n",
                  f.lists, static_cast<unsigned long long>(f.smallest_list),
                  static_cast<unsigned long long>(f.largest_list), f.subspaces, f.encoding.c_str(),
                  r.options.rerank, element_type_name(f.dtype), static_cast<long long>(f.bytes_per_vector),
                  format_bytes(f.index_bytes).c_str());
    out << line;
    if (f.loaded) {
        std::snprintf(line, sizeof line, "loaded from %s in %.2f s\n", r.options.load_index_path.c_str(), f.load_seconds);
    } else {
        std::snprintf(line, sizeof line,
                      "built in %.2f s: coarse k-means %.2f s, assignment %.2f s, PQ training %.2f s, encoding %.2f s\n",
                      f.build.total(), f.build.coarse, f.build.assign, f.build.pq_training, f.build.encoding);
    }
    out << line;
    if (!r.options.save_index_path.empty())
        out << "saved to " << r.options.save_index_path << " in " << number(f.save_seconds) << " s\n";
    out << "index hash: " << hash_hex(f.index_hash) << "\n\n";
    out << format_sweep_rows(r);
    return out.str();
}

// Both the build and load times are written in either case, the one that did not happen as 0, so a
// reader finds the same members whether the index was built or loaded. Times go through number(),
// counts are streamed as whole integers.
std::string ivf_json(const Report& r) {
    const IvfFigures& f = r.ivf;
    if (!f.ran) return "";
    std::ostringstream j;
    j << ",\n  \"index\": {\"kind\": \"ivf-pq\", \"lists\": " << f.lists << ", \"subspaces\": " << f.subspaces
      << ", \"encoding\": " << json_string(f.encoding) << ", \"rerank\": " << r.options.rerank
      << ", \"dtype\": " << json_string(element_type_name(f.dtype)) << ", \"bytes_per_vector\": " << f.bytes_per_vector
      << ", \"loaded\": " << (f.loaded ? "true" : "false") << ", \"bytes\": " << f.index_bytes
      << ", \"smallest_list\": " << f.smallest_list << ", \"largest_list\": " << f.largest_list
      << ", \"hash\": " << json_string(hash_hex(f.index_hash)) << ", \"seconds\": {\"build\": " << number(f.build.total())
      << ", \"coarse\": " << number(f.build.coarse) << ", \"assignment\": " << number(f.build.assign)
      << ", \"pq_training\": " << number(f.build.pq_training) << ", \"encoding\": " << number(f.build.encoding)
      << ", \"load\": " << number(f.load_seconds) << ", \"save\": " << number(f.save_seconds) << "}}";
    return j.str();
}

}  // namespace ostrel_search
