/*
 * Runs one complete search benchmark and gathers its outcome in a Report. run_search loads or
 * generates the vectors, lets the exact search supply the truth unless a file did, and then takes
 * one of three branches: an index sweep, another element type, or the PQ scans with and without
 * reranking. The order matters: loading may change the metric in the options, and the exact search
 * must fill the truth before any recall is computed. The Report is shared state throughout,
 * holding the effective options, thread count and width that later steps read, and the rows and
 * warnings they add. results_hash condenses those rows into one value for comparing runs.
 */
#include "search.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include <ostrel_simd.h>

#include "hdf5_reader.h"
#include "dtype_run.h"
#include "hnsw_run.h"
#include "memory_plan.h"
#include "result_hash.h"

namespace ostrel_search {

// Prints the warning at once and also keeps it in the report, from where to_json writes it into
// the "warnings" array.
void warn(Report* report, const std::string& text) {
    std::fprintf(stderr, "ostrel-search: warning: %s\n", text.c_str());
    report->warnings.push_back(text);
}

// Scans all candidates for each query and keeps the `keep` best by approximate key. The returned
// timing covers the scan alone; run_pq_paths adds it to the reranking time. A null label means no
// progress display.
Timing pq_scan(const PqSearcher& searcher, PqPath path, const ExactScorer& scorer, const Matrix& queries,
               int32_t keep, int threads, std::vector<CandidateList>* candidates, const char* label, bool quiet) {
    // One slot per query exists before the workers start. Each query writes only its own slot and
    // the outer vector is never resized meanwhile, so no lock is needed.
    candidates->assign(static_cast<size_t>(queries.rows), {});
    std::unique_ptr<Progress> progress;
    if (label != nullptr) progress = std::make_unique<Progress>(label, static_cast<size_t>(queries.rows), quiet);
    return parallel_for(
        static_cast<size_t>(queries.rows), 4, threads,
        [&](size_t begin, size_t end, int) {
            // Tables and heap belong to one call of the lambda and are reused for its whole range
            // of queries, which avoids an allocation per query and sharing between threads.
            QueryScratch scratch = searcher.make_scratch();
            TopK top(static_cast<size_t>(keep));
            for (size_t q = begin; q < end; ++q) {
                const float* query = queries.row(q);
                const float magnitude = scorer.magnitude_squared(query);
                // Without this the previous query's candidates would compete with those of the
                // current one.
                top.clear();
                if (path == PqPath::assemble) searcher.scan_assemble(query, magnitude, &scratch, &top);
                else searcher.scan_bulk(query, magnitude, &scratch, &top);
                (*candidates)[q] = top.sorted();
            }
        },
        progress.get());
}

// Takes the first k ids of each list as the result, which relies on the lists being sorted best
// first. Short lists leave -1 in the remaining places: with k = 10 and 7 candidates, places 7 to 9
// stay -1.
Neighbours first_k(const std::vector<CandidateList>& candidates, int32_t k) {
    Neighbours n;
    n.rows = static_cast<int32_t>(candidates.size());
    n.k = k;
    n.ids.assign(candidates.size() * static_cast<size_t>(k), -1);
    for (size_t q = 0; q < candidates.size(); ++q)
        for (size_t i = 0; i < static_cast<size_t>(k) && i < candidates[q].size(); ++i)
            n.ids[q * static_cast<size_t>(k) + i] = candidates[q][i].second;
    return n;
}

// Scores each query's candidates exactly and keeps the best k. It can only reorder and pick from
// what the scan kept, so a true neighbour missing from `candidates` stays missing.
Timing rerank_all(const ExactScorer& scorer, const Matrix& queries, const std::vector<CandidateList>& candidates,
                  int32_t k, int threads, Neighbours* out, const char* label, bool quiet) {
    out->rows = queries.rows;
    out->k = k;
    // Sized before the parallel part. Query q owns places q * k to q * k + k - 1 (20 to 29 for q =
    // 2 and k = 10), so workers write disjoint ranges, and unfilled places keep -1.
    out->ids.assign(static_cast<size_t>(queries.rows) * static_cast<size_t>(k), -1);
    std::unique_ptr<Progress> progress;
    if (label != nullptr) progress = std::make_unique<Progress>(label, static_cast<size_t>(queries.rows), quiet);
    return parallel_for(
        static_cast<size_t>(queries.rows), 16, threads,
        [&](size_t begin, size_t end, int) {
            RerankScratch scratch(static_cast<size_t>(k));
            for (size_t q = begin; q < end; ++q) {
                const float* query = queries.row(q);
                const CandidateList best = rerank_best(scorer, query, scorer.magnitude_squared(query), candidates[q], &scratch);
                // Relies on `best` holding at most k entries, the size given to the scratch; a
                // longer list would run into the next query's row.
                for (size_t i = 0; i < best.size(); ++i) out->ids[q * static_cast<size_t>(k) + i] = best[i].second;
            }
        },
        progress.get());
}

namespace {

struct Data {
    Matrix base, queries;
    Neighbours truth;  // from --truth, else the exact search's
};

// Collects the sizes and settings that decide the run's memory use. The metric must be final by
// now, because the cosine flag is taken from it. input_bytes is left to the callers that read
// files.
MemoryPlan plan_for(const Options& o, int64_t base_rows, int64_t query_rows, int64_t dim) {
    MemoryPlan plan;
    plan.base_rows = base_rows;
    plan.query_rows = query_rows;
    plan.dim = dim;
    plan.subspaces = o.subspaces;
    plan.rerank = o.rerank;
    plan.recall_at = kRecallAt;
    plan.cosine = kernels_of(o.metric).normalized;
    // The index settings are added last, to a plan that already holds the row counts and the
    // dimension.
    plan_ivf(o, &plan);
    plan_hnsw(o, &plan);
    return plan;
}

// The file's metric, unless --metric names another one.
void take_file_metric(Metric metric, const std::string& distance, const std::string& path, Options* o) {
    // An explicit --metric may repeat the file's metric but not contradict it. With no conflict
    // the file's metric is stored in the options, where the scorer and the report later find it.
    if (o->metric_given && o->metric != metric)
        throw UsageError("--metric " + std::string(metric_name(o->metric)) + " contradicts " + path +
                         "'s distance '" + distance + "' (metric " + metric_name(metric) + ")");
    o->metric = metric;
}

// The file's metric, then the whole run's memory from the datasets' shapes, before any is read.
Data load_hdf5(Options* o, Report* report) {
    // The callback sees the shapes only. The metric has to be taken first, since plan_for reads
    // it, and a throw from either check ends the load.
    Hdf5Set set = read_hdf5(o->hdf5_path, [&](const Hdf5Shape& shape) {
        take_file_metric(shape.metric, shape.distance, o->hdf5_path, o);
        MemoryPlan plan = plan_for(*o, shape.base_rows, shape.query_rows, shape.dim);
        plan.input_bytes = shape.buffer_bytes;
        check_fits(plan, o->hdf5_path);
    });
    Data d{std::move(set.base), std::move(set.queries), std::move(set.truth)};
    report->data = o->hdf5_path;
    report->truth_from_file = true;
    return d;
}

Data load_generated(const Options& o, Report* report) {
    // Checked from the requested sizes, before the generator allocates anything.
    check_fits(plan_for(o, o.base_count, o.query_count, o.dim), "--base-size " + std::to_string(o.base_count) +
                                                                   " --queries " + std::to_string(o.query_count) +
                                                                   " --dim " + std::to_string(o.dim));
    GeneratedSet set = generate_mixture(o.base_count, o.query_count, o.dim, o.seed);
    report->data = "generated Gaussian mixture (seed " + std::to_string(o.seed) + ")";
    // The truth stays empty here and truth_from_file is not set, so run_exact fills it in.
    return {std::move(set.base), std::move(set.queries), {}};
}

// Every file opened (without blocking) and the whole run's memory checked from their sizes before any
// is read; once read (a device's size is known only then), the run is checked again.
Data load_fvecs(const Options& o, Report* report) {
    // All files are opened before any is read, so a wrong path in the last option fails before a
    // long load of the first.
    InputFile base(o.base_path, InputKind::regular_or_device), queries(o.query_path, InputKind::regular_or_device);
    std::unique_ptr<InputFile> truth;
    if (!o.truth_path.empty()) truth = std::make_unique<InputFile>(o.truth_path, InputKind::regular_or_device);
    const std::string files = o.base_path + " with " + o.query_path + (truth ? " and " + o.truth_path : "");
    const RecordShape b = record_shape(base), q = record_shape(queries);
    MemoryPlan plan = plan_for(o, b.records, q.records, b.width);
    if (truth) {
        const RecordShape t = record_shape(*truth);
        // Four bytes per id. The product saturates, so absurd sizes in a file give a huge figure
        // that fails the check rather than one that wraps round to a small number.
        plan.input_bytes = saturating_mul(static_cast<uint64_t>(t.records), static_cast<uint64_t>(t.width), 4);
    }
    check_fits(plan, files);
    Data d;
    d.base = read_fvecs(base);
    d.queries = read_fvecs(queries);
    // Run before the truth is read and before anything uses base and queries together.
    check_consistent(d.base, o.base_path, d.queries, o.query_path);
    if (truth) {
        d.truth = read_ivecs(*truth);
        report->truth_from_file = true;
    }
    // The plan is rebuilt from what was actually read. Without a truth file the id list is empty
    // and adds zero bytes.
    plan = plan_for(o, d.base.rows, d.queries.rows, d.base.dim);
    plan.input_bytes = saturating_mul(d.truth.ids.size(), 4);
    check_fits(plan, files);
    report->data = o.base_path + ", " + o.query_path;
    return d;
}

// The vectors and, from a file, the truth; then the checks that every source shares.
Data load_data(Options* o, Report* report) {
    // An HDF5 file wins over separate vector files, and with neither the data is generated. Only
    // the HDF5 loader gets the options as a pointer it may change.
    Data d = !o->hdf5_path.empty() ? load_hdf5(o, report)
             : o->base_path.empty() ? load_generated(*o, report)
                                    : load_fvecs(*o, report);
    report->base_count = d.base.rows;
    report->query_count = d.queries.rows;
    report->dim = d.base.dim;
    // Empty for generated data, in which case the error below names --base-size instead of a file.
    const std::string& base_source = !o->hdf5_path.empty() ? o->hdf5_path : o->base_path;
    if (d.base.rows < kRecallAt)
        throw InputError((base_source.empty() ? std::string("--base-size") : base_source) + ": recall@" +
                         std::to_string(kRecallAt) + " needs at least " + std::to_string(kRecallAt) +
                         " base vectors, the data has " + std::to_string(d.base.rows));
    // Only truth from a file needs checking against the row counts; at this point generated data,
    // or vectors given without a truth file, have none.
    if (report->truth_from_file)
        check_truth(d.truth, o->hdf5_path.empty() ? o->truth_path : o->hdf5_path, d.queries.rows, d.base.rows,
                    kRecallAt);
    return d;
}

// Whether the PQ paths can run: a library that runs them on this CPU (ext everywhere, core with
// AVX-512), a subspace count that divides the dimension, enough base vectors for the centroids and the
// reranking.
bool pq_possible(const Options& o, const Data& d, Report* report) {
    // A CPU limit is no user error: the run goes on with the exact search only, so this prints a
    // note and returns false instead of throwing.
    if (!runs_every_path(o.library)) {
        std::fprintf(stderr,
                     "ostrel-search: this CPU lacks AVX-512 F/DQ/CD/BW/VL (check_compatibility() is false): "
                     "with --library core, exact search only, at preferred width 256\n");
        return false;
    }
    // Each subspace covers dim / subspaces dimensions, which must come out whole: 128 dimensions
    // split into 16 subspaces of 8, while 24 subspaces would leave 8 dimensions over and are
    // refused.
    if (d.base.dim % o.subspaces != 0)
        throw UsageError("--subspaces " + std::to_string(o.subspaces) + " does not divide the dimension " +
                         std::to_string(d.base.dim));
    // Tested before the rerank count, so a small data set loses the PQ paths with a warning and is
    // not rejected for a rerank value that would go unused.
    if (d.base.rows < kCentroids) {
        warn(report, "PQ paths left out: k-means needs at least 256 base vectors for its 256 centroids, the data has " +
                         std::to_string(d.base.rows));
        return false;
    }
    if (o.rerank > d.base.rows)
        throw UsageError("--rerank " + std::to_string(o.rerank) + " exceeds the " + std::to_string(d.base.rows) +
                         " base vectors");
    return true;
}

// The float32 exact search's result (also the truth unless a file gives it).
Neighbours run_exact(const Options& o, const ExactScorer& scorer, Data* d, Report* report) {
    // Returned as well as stored, because run_dtype needs the float32 result as a reference even
    // when the truth comes from a file.
    Neighbours exact;
    std::vector<float> keys;
    const Timing t =
        exact_search(scorer, d->queries, kRecallAt, report->threads, &exact, o.quiet, "ground truth (exact)", &keys);
    report->truth_seconds = t.wall;
    // Must precede recall_at below, which reads d->truth. Without a truth file the exact row is
    // therefore measured against its own result.
    if (!report->truth_from_file) d->truth = exact;
    PathResult row{"exact",
                   kernel_label(o.library, scorer.kernels().exact_kernel) +
                       (scorer.kernels().normalized ? ", sqrt" : "") + " (width " +
                       std::to_string(report->preferred_width) + ")",
                   recall_at(exact, d->truth, kRecallAt), t};
    row.ids_hash = hash_ids(exact);
    // The key bits are hashed besides the ids, so a change in the computed distances shows even
    // when the ranking stays the same.
    row.has_scores_hash = true;
    row.scores_hash = hash_score_bits(keys);
    report->paths.push_back(row);
    // Asked after the search, once the scorer has seen the pairs.
    if (scorer.saw_non_finite())
        warn(report, "exact scores are not finite (inf or NaN) for some pairs: the data overflows float; those "
                     "pairs rank last and the recall figures are not meaningful");
    return exact;
}

// Training and encoding results kept together. In run_search this object is declared before the
// searcher built on it, and so outlives it.
struct Quantizer {
    PqCodebook codebook;
    PqCodes codes;
};

Quantizer train_and_encode(const Options& o, const Matrix& base, Report* report) {
    TrainingSettings training;
    training.subspaces = o.subspaces;
    training.sample = o.train;
    training.iterations = o.iterations;
    training.seed = o.seed;
    // Width and threads come from the report, not the options: there a thread count of 0 has
    // already been replaced by the number of CPUs.
    training.preferred_width = report->preferred_width;
    training.threads = report->threads;
    training.quiet = o.quiet;
    training.library = o.library;
    Quantizer pq;
    const auto t0 = std::chrono::steady_clock::now();
    pq.codebook = train_pq(base, training);
    const auto t1 = std::chrono::steady_clock::now();
    // Encoding needs the finished codebook, and uses the same width and library as the training
    // did.
    pq.codes = encode(base, pq.codebook, report->preferred_width, report->threads, o.quiet, o.library);
    const auto t2 = std::chrono::steady_clock::now();
    report->train_seconds = std::chrono::duration<double>(t1 - t0).count();
    report->encode_seconds = std::chrono::duration<double>(t2 - t1).count();
    return pq;
}

// Adds two rows per scan path, one for the approximate order alone and one after exact reranking.
// With rerank 100 and k = 10, the scan keeps 100 candidates; the first row takes the leading 10,
// the second scores all 100 exactly and keeps the best 10.
void run_pq_paths(const Options& o, const ExactScorer& scorer, const PqSearcher& searcher, const Data& d,
                  Report* report) {
    const MetricKernels& kernels = scorer.kernels();
    const struct {
        PqPath path;
        std::string name, kernel;
    } paths[] = {{PqPath::assemble, "pq assemble", kernel_label(o.library, kernels.assemble_kernel)},
                 {PqPath::bulk, "pq bulk u16", kernel_label(o.library, kernels.bulk_kernel)}};
    for (const auto& p : paths) {
        std::vector<CandidateList> candidates;
        const Timing scan = pq_scan(searcher, p.path, scorer, d.queries, o.rerank, report->threads, &candidates,
                                    p.name.c_str(), o.quiet);
        const Neighbours found = first_k(candidates, kRecallAt);
        PathResult row{p.name, p.kernel, recall_at(found, d.truth, kRecallAt), scan};
        row.ids_hash = hash_ids(found);
        report->paths.push_back(row);
        const std::string rerank_name = p.name + " + rerank " + std::to_string(o.rerank);
        Neighbours reranked;
        Timing total = rerank_all(scorer, d.queries, candidates, kRecallAt, report->threads, &reranked,
                                  rerank_name.c_str(), o.quiet);
        // The reranked row is charged for the scan that produced its candidates: 2.0 s of scanning
        // and 0.1 s of reranking count as 2.1 s.
        total += scan;
        PathResult reranked_row{rerank_name, "+ " + kernel_label(o.library, kernels.exact_kernel, "ids"),
                                recall_at(reranked, d.truth, kRecallAt), total};
        reranked_row.ids_hash = hash_ids(reranked);
        report->paths.push_back(reranked_row);
    }
}

void check_tables(const PqSearcher& searcher, const Matrix& queries, Report* report) {
    // At most 16 queries are compared, fewer when the data has fewer. The number is kept because
    // format_table prints it.
    report->quantization_queries = std::min<size_t>(16, static_cast<size_t>(queries.rows));
    report->quantization = check_quantization(searcher, queries, report->quantization_queries);
    // Each condition gets its own warning, as a table entry can be finite while the range of its
    // row overflows.
    const NonFinite bad = searcher.non_finite();
    if (bad.table)
        warn(report, "partial-sum tables hold non-finite entries (the data overflows float): PQ recall figures are "
                     "not meaningful");
    if (bad.step)
        warn(report, "u16 quantization steps are not finite (a table's range overflows float): bulk scores are not "
                     "meaningful");
    // With nothing compared there is no bound to speak of, so no warning is given.
    if (report->quantization.compared > 0 && !report->quantization.finite)
        warn(report, "u16 table bound not checked: the bound or the bulk errors are not finite");
}

}  // namespace

// Chains every hash through h, so the order of paths and sweep rows counts as well as their
// content. Timings, recall and thread count are left out, which lets runs of different speed
// compare equal. Values are hashed as raw bytes in the machine's byte order.
uint64_t results_hash(const Report& report) {
    uint64_t h = kFnv1a64Offset;
    for (const PathResult& p : report.paths) {
        h = fnv1a64(p.name.data(), p.name.size(), h);
        h = fnv1a64(&p.ids_hash, sizeof p.ids_hash, h);
        // Rows without a scores hash add nothing here, and likewise an index that did not run.
        if (p.has_scores_hash) h = fnv1a64(&p.scores_hash, sizeof p.scores_hash, h);
    }
    if (report.ivf.ran) h = fnv1a64(&report.ivf.index_hash, sizeof report.ivf.index_hash, h);
    if (report.hnsw.ran) h = fnv1a64(&report.hnsw.graph_hash, sizeof report.hnsw.graph_hash, h);
    for (const SweepRow& row : report.sweep) {
        h = fnv1a64(&row.value, sizeof row.value, h);
        h = fnv1a64(&row.ids_hash, sizeof row.ids_hash, h);
        h = fnv1a64(&row.keys_hash, sizeof row.keys_hash, h);
    }
    return h;
}

Report run_search(const Options& given) {
    Report report;
    report.options = given;
    // A reference into the report, so a metric taken from a file also appears in the printed
    // options.
    Options& options = report.options;
    const int cpus = available_cpus();
    // Zero or less means all available CPUs. A larger request is honoured, with a warning.
    report.threads = options.threads > 0 ? options.threads : cpus;
    if (options.threads > cpus)
        warn(&report, "--threads " + std::to_string(options.threads) + " exceeds the " + std::to_string(cpus) +
                          " CPUs this process may run on: queries/s suffers, ns/candidate counts CPU time only");

    // Comes before anything that depends on the metric, because an HDF5 file may set it.
    Data data = load_data(&options, &report);
    report.avx512 = check_compatibility();
    report.library = options.library;
    report.kernel_path = kernel_path_name(options.library);
    // Left empty otherwise, which to_json writes as null.
    if (ext_available()) report.ext_path = kernel_path_name(Library::ext);
    // The ext library gives the 512-bit order on every CPU; the core only where it has AVX-512.
    report.preferred_width = runs_every_path(options.library) ? 512 : 256;
    if (options.index != IndexChoice::flat && !runs_every_path(options.library))
        throw UsageError(std::string("--index ") + (options.index == IndexChoice::ivf ? "ivf" : "hnsw") +
                         " needs a library that runs every path on this CPU: --library ext, or the core library on "
                         "a CPU with AVX-512");
    if (options.index != IndexChoice::flat) {
        // A saved graph sets the run's metric, so it is read before the exact search.
        std::unique_ptr<HnswIndex> loaded =
            options.index == IndexChoice::hnsw ? load_hnsw_for(&options, data.base) : nullptr;
        // Built after load_hnsw_for, since that call may change options.metric and the scorer
        // takes the metric at construction.
        const ExactScorer scorer(data.base, options.metric, report.preferred_width, options.library);
        // Fills data.truth when no file gave it; the index runs below measure their recall against
        // it.
        run_exact(options, scorer, &data, &report);
        if (options.index == IndexChoice::ivf) run_ivf(options, data.base, data.queries, data.truth, &report);
        else run_hnsw(options, data.base, data.queries, data.truth, std::move(loaded), &report);
        return report;
    }
    if (options.dtype != ElementType::f32) {
        const ExactScorer scorer(data.base, options.metric, report.preferred_width, options.library);
        // Kept apart from data.truth, which may come from a file: the typed rows report recall
        // against both.
        const Neighbours exact = run_exact(options, scorer, &data, &report);
        run_dtype(options, scorer, data.base, data.queries, data.truth, exact, &report);
        return report;
    }
    // Decided before the exact search, so a bad --subspaces or --rerank value is refused before
    // the long computation starts.
    report.pq = pq_possible(options, data, &report);

    const ExactScorer scorer(data.base, options.metric, report.preferred_width, options.library);
    run_exact(options, scorer, &data, &report);
    // The report then holds the exact row alone, with pq false so the outputs skip the PQ figures.
    if (!report.pq) return report;

    const Quantizer pq = train_and_encode(options, data.base, &report);
    const PqSearcher searcher(pq.codebook, pq.codes, scorer);
    run_pq_paths(options, scorer, searcher, data, &report);
    check_tables(searcher, data.queries, &report);
    return report;
}

}  // namespace ostrel_search
