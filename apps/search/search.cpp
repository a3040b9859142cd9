#include "search.h"

#include <chrono>
#include <cstdio>

#include <ostrel_simd.h>

#include "parallel.h"

namespace ostrel_search {

double pq_scan(const PqSearcher& searcher, PqPath path, const ExactScorer& scorer, const Matrix& queries,
               int32_t keep, int threads, std::vector<std::vector<std::pair<float, int32_t>>>* candidates) {
    candidates->assign(static_cast<size_t>(queries.rows), {});
    return parallel_for(static_cast<size_t>(queries.rows), 4, threads, [&](size_t begin, size_t end, int) {
        QueryScratch scratch = searcher.make_scratch();
        TopK top(static_cast<size_t>(keep));
        for (size_t q = begin; q < end; ++q) {
            const float* query = queries.row(q);
            const float magnitude = scorer.magnitude_squared(query);
            top.clear();
            if (path == PqPath::assemble) searcher.scan_assemble(query, magnitude, &scratch, &top);
            else searcher.scan_bulk(query, magnitude, &scratch, &top);
            (*candidates)[q] = top.sorted();
        }
    });
}

Neighbours first_k(const std::vector<std::vector<std::pair<float, int32_t>>>& candidates, int32_t k) {
    Neighbours n;
    n.rows = static_cast<int32_t>(candidates.size());
    n.k = k;
    n.ids.assign(candidates.size() * static_cast<size_t>(k), -1);
    for (size_t q = 0; q < candidates.size(); ++q)
        for (size_t i = 0; i < static_cast<size_t>(k) && i < candidates[q].size(); ++i)
            n.ids[q * static_cast<size_t>(k) + i] = candidates[q][i].second;
    return n;
}

double rerank_all(const ExactScorer& scorer, const Matrix& queries,
                  const std::vector<std::vector<std::pair<float, int32_t>>>& candidates, int32_t k, int threads,
                  Neighbours* out) {
    out->rows = queries.rows;
    out->k = k;
    out->ids.assign(static_cast<size_t>(queries.rows) * static_cast<size_t>(k), -1);
    return parallel_for(static_cast<size_t>(queries.rows), 16, threads, [&](size_t begin, size_t end, int) {
        for (size_t q = begin; q < end; ++q) {
            const float* query = queries.row(q);
            rerank(scorer, query, scorer.magnitude_squared(query), candidates[q], k,
                   out->ids.data() + q * static_cast<size_t>(k));
        }
    });
}

namespace {

const char* exact_kernel(Metric metric) {
    switch (metric) {
        case Metric::l2: return "euclidean_f32";
        case Metric::dot: return "dot_product_f32";
        case Metric::cosine: return "dot_product_f32, sqrt";
    }
    return "";
}

const char* bulk_kernel(Metric metric) {
    switch (metric) {
        case Metric::l2: return "bulk_quantized_shuffle_euclidean_f32_512";
        case Metric::dot: return "bulk_quantized_shuffle_dot_f32_512";
        case Metric::cosine: return "bulk_quantized_shuffle_cosine_f32_512";
    }
    return "";
}

}  // namespace

Report run_search(const Options& options) {
    Report report;
    report.options = options;
    report.threads = options.threads > 0 ? options.threads : available_cpus();

    Matrix base, queries;
    if (options.base_path.empty()) {
        GeneratedSet set = generate_mixture(options.base_count, options.query_count, options.dim, options.seed);
        base = std::move(set.base);
        queries = std::move(set.queries);
        report.data = "generated Gaussian mixture (seed " + std::to_string(options.seed) + ")";
    } else {
        base = read_fvecs(options.base_path);
        queries = read_fvecs(options.query_path);
        check_consistent(base, options.base_path, queries, options.query_path);
        report.data = options.base_path + ", " + options.query_path;
    }
    report.base_count = base.rows;
    report.query_count = queries.rows;
    report.dim = base.dim;
    if (base.rows < kRecallAt)
        throw UsageError("recall@" + std::to_string(kRecallAt) + " needs at least " + std::to_string(kRecallAt) +
                         " base vectors, the data has " + std::to_string(base.rows));

    Neighbours truth;
    if (!options.truth_path.empty()) {
        truth = read_ivecs(options.truth_path);
        check_truth(truth, options.truth_path, queries.rows, base.rows, kRecallAt);
        report.truth_from_file = true;
    }

    report.avx512 = check_compatibility();
    report.preferred_width = report.avx512 ? 512 : 256;
    if (report.avx512) {
        if (base.dim % options.subspaces != 0)
            throw UsageError("--subspaces " + std::to_string(options.subspaces) + " does not divide the dimension " +
                             std::to_string(base.dim));
        if (base.rows < kCentroids)
            throw UsageError("PQ training needs at least 256 base vectors for its 256 centroids, the data has " +
                             std::to_string(base.rows));
        if (options.rerank > base.rows)
            throw UsageError("--rerank " + std::to_string(options.rerank) + " exceeds the " +
                             std::to_string(base.rows) + " base vectors");
    } else {
        std::fprintf(stderr,
                     "ostrel-search: this CPU lacks AVX-512 F/DQ/CD/BW/VL (check_compatibility() is false): "
                     "exact search only, at preferred width 256\n");
    }

    const ExactScorer scorer(base, options.metric, report.preferred_width);
    Neighbours exact;
    report.truth_seconds = exact_search(scorer, queries, kRecallAt, report.threads, &exact, options.quiet,
                                        "ground truth (exact)");
    if (!report.truth_from_file) truth = exact;
    report.paths.push_back({"exact", std::string(exact_kernel(options.metric)) + " (width " +
                                         std::to_string(report.preferred_width) + ")",
                            recall_at(exact, truth, kRecallAt), report.truth_seconds});
    if (!report.avx512) return report;

    TrainingSettings training;
    training.subspaces = options.subspaces;
    training.sample = options.train;
    training.iterations = options.iterations;
    training.seed = options.seed;
    training.preferred_width = report.preferred_width;
    training.threads = report.threads;
    training.quiet = options.quiet;
    auto t0 = std::chrono::steady_clock::now();
    const PqCodebook codebook = train_pq(base, training);
    auto t1 = std::chrono::steady_clock::now();
    const PqCodes codes = encode(base, codebook, report.preferred_width, report.threads, options.quiet);
    auto t2 = std::chrono::steady_clock::now();
    report.train_seconds = std::chrono::duration<double>(t1 - t0).count();
    report.encode_seconds = std::chrono::duration<double>(t2 - t1).count();

    const PqSearcher searcher(codebook, codes, options.metric);
    const std::string rerank_kernel = std::string("+ ") + exact_kernel(options.metric);
    const std::string rerank_suffix = " + rerank " + std::to_string(options.rerank);
    const struct {
        PqPath path;
        const char* name;
        std::string kernel;
    } pq_paths[] = {
        {PqPath::assemble, "pq assemble",
         options.metric == Metric::cosine ? "pq_decoded_cosine_similarity_f32_512" : "assemble_and_sum_f32_512"},
        {PqPath::bulk, "pq bulk u16", bulk_kernel(options.metric)},
    };
    for (const auto& p : pq_paths) {
        if (!options.quiet) std::fprintf(stderr, "scoring: %s ...\n", p.name);
        std::vector<std::vector<std::pair<float, int32_t>>> candidates;
        const double scan = pq_scan(searcher, p.path, scorer, queries, options.rerank, report.threads, &candidates);
        report.paths.push_back({p.name, p.kernel, recall_at(first_k(candidates, kRecallAt), truth, kRecallAt), scan});
        Neighbours reranked;
        const double rescore = rerank_all(scorer, queries, candidates, kRecallAt, report.threads, &reranked);
        report.paths.push_back({p.name + rerank_suffix, rerank_kernel, recall_at(reranked, truth, kRecallAt),
                                scan + rescore});
    }
    report.quantization_queries = std::min<size_t>(16, static_cast<size_t>(queries.rows));
    report.quantization = check_quantization(searcher, queries, report.quantization_queries, options.metric);
    return report;
}

}  // namespace ostrel_search
