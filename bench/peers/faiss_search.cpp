// ostrel-search-faiss: the work of ostrel-search done by FAISS (the distribution's libfaiss), on the same
// data and thread count, so that bench/search_vs_faiss can print the two side by side.
//   exact:          IndexFlatL2 / IndexFlatIP (cosine: IndexFlatIP on normalized copies), k = 10;
//   pq:             IndexPQ with M subspaces x 8 bits, trained by FAISS's k-means on a seeded sample of
//                   --train base vectors for --iterations iterations (ostrel-search's sample size and
//                   iteration count, so both train on the same amount of work);
//   pq + rerank R:  IndexRefineFlat over that IndexPQ with k_factor R / 10 (R candidates re-scored exactly);
//   ivfpq (--lists): IndexIVFPQ (an IndexFlat coarse quantizer, PQ on residuals, FAISS's default) + the same
//                   refine, trained on ostrel-search --index ivf's sample (max(--train, 32 x lists) vectors)
//                   with its iteration count for both k-means, then one sweep row per --probe value.
// The data is ostrel-search's own: its generator (linked from apps/search) with the same options and
// seed, or the same .fvecs files. Recall@10 is measured against the flat index's result. Times are wall
// times; FAISS's OpenMP threads and the BLAS threads are both set to --threads.
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexPQ.h>
#include <faiss/IndexRefine.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dataset.h"
#include "exact.h"
#include "openblas.h"
#include "peer_output.h"

namespace {

using ostrel_search::Matrix;
using ostrel_search::Neighbours;
using idx_t = faiss::Index::idx_t;
// One constant plays three parts: the k of each timed search, the depth at which recall is
// counted, and the divisor that turns --rerank into a refine factor. It is also the smallest
// --rerank accepted, so that factor never falls below 1.
constexpr int kRecallAt = 10;

// Defaults describe a complete run on generated data. With dim 128 and 32 subspaces each 8-bit
// code covers 4 dimensions, so a vector takes 32 bytes in the product quantizer. Empty path
// strings mean "not given", and an empty json_path selects standard output.
struct PeerOptions {
    std::string base_path, query_path, write_base, write_query, json_path;
    int32_t base_count = 100000, query_count = 1000, dim = 128;
    uint64_t seed = 42;
    std::string metric = "l2";
    std::vector<int32_t> subspaces{32};
    int32_t lists = 0;  // 0: no IVF rows
    std::vector<int32_t> probes{1, 2, 4, 8, 16, 32, 64};
    int32_t rerank = 100, train = 16384, iterations = 8;
    int threads = 1;
};

const char* kUsage =
    "usage: ostrel-search-faiss [options]\n"
    "FAISS on ostrel-search's data: exact, IndexPQ and IndexPQ + IndexRefineFlat; prints JSON.\n"
    "  --base FILE --query FILE   .fvecs data (default: ostrel-search's generated set)\n"
    "  --base-size N --queries N --dim D --seed S   the generated set (100000, 1000, 128, 42)\n"
    "  --write-base FILE --write-query FILE         write the generated set as .fvecs and exit\n"
    "  --metric l2|dot|cosine  --subspaces M[,M...]  --rerank R  --train N  --iterations I\n"
    "  --lists N --probe P[,P...]  IndexIVFPQ rows (none without --lists)\n"
    "  --threads T  --json FILE (default: standard output)\n";

// Exits with status 2, which keeps bad arguments apart from the status 1 that main returns for
// exceptions. It is also called from the index-building code, where it ends the process before any
// JSON has been written.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "ostrel-search-faiss: %s\n\n%s", message.c_str(), kUsage);
    std::exit(2);
}

// Accepts the text only if strtoll consumes all of it and the value lies in [low, high], both ends
// included. "12x" stops at 'x' and is refused. Empty text needs its own test, because there
// strtoll also leaves end at the terminator. Callers rely on the range to make their narrowing
// casts lossless.
int64_t to_integer(const std::string& option, const std::string& text, int64_t low, int64_t high) {
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < low || v > high)
        usage_error(option + " wants an integer from " + std::to_string(low) + " to " + std::to_string(high));
    return v;
}

PeerOptions parse(int argc, char** argv) {
    PeerOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Tested before the lookahead below, since --help is the one option that takes no value.
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        // Each remaining option consumes the next argument as its value, so an option in last
        // place is refused here, whether it is known or not. An unknown name followed by a value
        // gets as far as the final else.
        if (i + 1 >= argc) usage_error(arg + " needs a value (or is unknown)");
        const std::string v = argv[++i];
        constexpr int64_t kMax = INT32_MAX;
        if (arg == "--base") o.base_path = v;
        else if (arg == "--query") o.query_path = v;
        else if (arg == "--write-base") o.write_base = v;
        else if (arg == "--write-query") o.write_query = v;
        else if (arg == "--json") o.json_path = v;
        else if (arg == "--base-size") o.base_count = static_cast<int32_t>(to_integer(arg, v, 1, kMax));
        else if (arg == "--queries") o.query_count = static_cast<int32_t>(to_integer(arg, v, 1, kMax));
        else if (arg == "--dim") o.dim = static_cast<int32_t>(to_integer(arg, v, 1, 1 << 16));
        else if (arg == "--seed") o.seed = static_cast<uint64_t>(to_integer(arg, v, 0, INT64_MAX));
        else if (arg == "--metric") o.metric = v;
        else if (arg == "--rerank") o.rerank = static_cast<int32_t>(to_integer(arg, v, kRecallAt, kMax));
        else if (arg == "--train") o.train = static_cast<int32_t>(to_integer(arg, v, 256, kMax));
        else if (arg == "--iterations") o.iterations = static_cast<int32_t>(to_integer(arg, v, 1, 1000));
        else if (arg == "--threads") o.threads = static_cast<int>(to_integer(arg, v, 1, 1024));
        else if (arg == "--lists") o.lists = static_cast<int32_t>(to_integer(arg, v, 1, kMax));
        else if (arg == "--subspaces" || arg == "--probe") {
            // Both options share the list parser. Clearing first makes a given list replace the
            // defaults instead of extending them: "--probe 4,8" leaves exactly {4, 8}. An empty
            // item, as in "4,,8", is refused by to_integer.
            std::vector<int32_t>& values = arg == "--probe" ? o.probes : o.subspaces;
            values.clear();
            std::stringstream list(v);
            for (std::string m; std::getline(list, m, ',');)
                values.push_back(static_cast<int32_t>(to_integer(arg, m, 1, 1 << 16)));
        } else usage_error("unknown argument '" + arg + "'");
    }
    if (o.metric != "l2" && o.metric != "dot" && o.metric != "cosine")
        usage_error("--metric wants l2, dot or cosine, not '" + o.metric + "'");
    // The two paths are either both set or both empty after this check, which lets run test
    // base_path alone. The write paths follow the same rule.
    if (o.base_path.empty() != o.query_path.empty()) usage_error("--base and --query go together");
    if (o.write_base.empty() != o.write_query.empty()) usage_error("--write-base and --write-query go together");
    return o;
}

// Each row becomes a 4-byte dimension followed by dim 4-byte floats, so a 128-dimensional row
// takes 516 bytes. Values go out in the machine's own byte order.
void write_fvecs(const Matrix& m, const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    bool ok = f != nullptr;
    for (size_t i = 0; ok && i < static_cast<size_t>(m.rows); ++i)
        ok = std::fwrite(&m.dim, 4, 1, f.get()) == 1 &&
             std::fwrite(m.row(i), 4, static_cast<size_t>(m.dim), f.get()) == static_cast<size_t>(m.dim);
    // On success the file is released from the unique_ptr and closed by hand, because buffered
    // data may only reach the disk in fclose and its failure has to be seen. On an earlier failure
    // the short circuit leaves closing to the unique_ptr, which skips a null handle.
    if (!ok || std::fclose(f.release()) != 0) throw std::runtime_error(path + ": cannot write");
}

// Scales each row in place to unit length, after which an inner product equals the cosine. The row
// (3, 4) has s = 25 and scale 0.2, giving (0.6, 0.8). The sum is kept in double to limit rounding
// over many dimensions. An all-zero row gets scale 0 and stays zero, avoiding a division by zero.
void normalize_rows(Matrix* m) {
    for (size_t i = 0; i < static_cast<size_t>(m->rows); ++i) {
        float* row = m->data.data() + i * static_cast<size_t>(m->dim);
        double s = 0.0;
        for (int32_t k = 0; k < m->dim; ++k) s += static_cast<double>(row[k]) * row[k];
        const float scale = s > 0.0 ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
        for (int32_t k = 0; k < m->dim; ++k) row[k] *= scale;
    }
}

// Uses the monotonic clock, so adjustments of the system time cannot distort a measurement.
template <class F> double seconds_of(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The k = 10 result of `index` for every query, and its wall time.
double search(const faiss::Index& index, const Matrix& queries, Neighbours* out) {
    // The result buffers hold 10 entries per query, row after row, and are allocated outside the
    // timed call. Copying the labels into out is untimed too. FAISS fills the label with -1 where
    // it finds fewer than 10 neighbours.
    const size_t n = static_cast<size_t>(queries.rows) * kRecallAt;
    std::vector<float> distances(n);
    std::vector<idx_t> labels(n);
    const double s = seconds_of([&] { index.search(queries.rows, queries.data.data(), kRecallAt, distances.data(), labels.data()); });
    out->rows = queries.rows;
    out->k = kRecallAt;
    out->ids.assign(labels.begin(), labels.end());
    return s;
}

// Formats one result object without a trailing separator; the caller supplies commas and nesting.
// For example, 1000 queries in 0.5 seconds are reported as 2000 queries per second.
std::string row_json(const char* name, double recall, double seconds, int32_t queries) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"name\": \"%s\", \"recall_at_10\": %.6g, \"seconds\": %.6g, \"queries_per_second\": %.6g}", name,
                  recall, seconds, queries / seconds);
    return buf;
}

// `count` distinct base vectors, row after row, from a seeded shuffle.
std::vector<float> seeded_sample(const Matrix& base, size_t count, uint64_t seed) {
    // Shuffling row indices and taking the first count of them gives distinct rows, provided count
    // does not exceed base.rows; both callers clamp it. The order depends only on the row count
    // and the seed, so a larger sample begins with the same vectors as a smaller one.
    std::vector<size_t> order(static_cast<size_t>(base.rows));
    std::iota(order.begin(), order.end(), size_t{0});
    std::mt19937_64 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    const size_t d = static_cast<size_t>(base.dim);
    std::vector<float> sample(count * d);
    for (size_t i = 0; i < count; ++i) std::copy_n(base.row(order[i]), d, sample.data() + i * d);
    return sample;
}

// IndexIVFPQ + IndexRefineFlat per M: the build's two steps, then one sweep row per nprobe in the shape
// ostrel-search writes (index kind, parameter, value, recall@10, queries/s), for bench/recall_plot.
std::string run_ivfpq(const PeerOptions& o, const Matrix& base, const Matrix& queries, const Neighbours& truth,
                      faiss::MetricType metric) {
    const idx_t nb = base.rows;
    const int d = base.dim;
    // Each list needs a centroid of its own from k-means, so there cannot be more lists than
    // vectors. This is checked here because the row count of file data is unknown while arguments
    // are parsed.
    if (o.lists > nb) usage_error("--lists " + std::to_string(o.lists) + " exceeds the base vectors");
    const size_t sample_count =
        std::min<size_t>(static_cast<size_t>(std::max(o.train, 32 * o.lists)), static_cast<size_t>(nb));
    // With the default --train of 16384 and 1024 lists, 32 x 1024 = 32768 vectors are drawn, or
    // the whole base if it is smaller. One sample serves every M.
    const std::vector<float> sample = seeded_sample(base, sample_count, o.seed);
    std::ostringstream j;
    j << ",\n  \"ivfpq\": [";
    // Sweep rows are gathered apart from the build rows because both come out of the same loop but
    // end up in two sibling JSON arrays.
    std::ostringstream sweep;
    for (size_t mi = 0; mi < o.subspaces.size(); ++mi) {
        const int32_t m = o.subspaces[mi];
        if (d % m != 0) usage_error("--subspaces " + std::to_string(m) + " does not divide the dimension " + std::to_string(d));
        // A fresh, empty coarse quantizer is made for every M, and ivf.train fills it with the
        // list centroids. The IVF index keeps only a pointer to it, so it must be declared first
        // and outlive ivf. The reported training time therefore includes the coarse k-means for
        // each M.
        faiss::IndexFlat coarse(d, metric);
        faiss::IndexIVFPQ ivf(&coarse, d, static_cast<size_t>(o.lists), static_cast<size_t>(m), 8, metric);
        // cp steers the k-means that places the list centroids, pq.cp the one that builds the
        // codebook of each subspace. Both must be set before train.
        ivf.cp.niter = o.iterations;
        ivf.cp.seed = static_cast<int>(o.seed);
        ivf.pq.cp.niter = o.iterations;
        ivf.pq.cp.seed = static_cast<int>(o.seed);
        const double train_seconds = seconds_of([&] { ivf.train(static_cast<idx_t>(sample_count), sample.data()); });
        const double add_seconds = seconds_of([&] { ivf.add(nb, base.data.data()); });
        // Must come after ivf.add: the constructor copies as many raw vectors as the base index
        // already holds. It refers to ivf without copying it, so the nprobe set in the loop below
        // takes effect in searches through refine, and no retraining is needed between sweep rows.
        faiss::IndexRefineFlat refine(&ivf, base.data.data());
        refine.k_factor = static_cast<float>(o.rerank) / kRecallAt;
        j << (mi ? ",\n" : "\n") << "    {\"subspaces\": " << m << ", \"lists\": " << o.lists
          << ", \"training\": " << train_seconds << ", \"adding\": " << add_seconds
          << ", \"build\": " << train_seconds + add_seconds << "}";
        for (const int32_t probe : o.probes) {
            // A probe count above the number of lists could not visit more of them, so it gets no
            // row. With 16 lists the default sweep ends at 16.
            if (probe > o.lists) continue;
            ivf.nprobe = static_cast<size_t>(probe);
            Neighbours found;
            const double seconds = search(refine, queries, &found);
            char buf[320];
            std::snprintf(buf, sizeof buf,
                          "{\"index\": \"faiss-ivfpq\", \"parameter\": \"nprobe\", \"value\": %d, \"subspaces\": %d, "
                          "\"recall_at_10\": %.6g, \"seconds\": %.6g, \"queries_per_second\": %.6g}",
                          probe, m, ostrel_search::recall_at(found, truth, kRecallAt), seconds, queries.rows / seconds);
            // The separator depends on whether anything has been written yet, not on a loop index,
            // because rows come from two nested loops and some probes are skipped.
            sweep << (sweep.tellp() > 0 ? ",\n    " : "\n    ") << buf;
        }
    }
    // The returned text starts with a comma and leaves the outer object open, so it fits only
    // straight after a finished member, where run appends it.
    j << "\n  ],\n  \"sweep\": [" << sweep.str() << "\n  ]";
    return j.str();
}

int run(const PeerOptions& o) {
    Matrix base, queries;
    std::string data;
    if (o.base_path.empty()) {
        ostrel_search::GeneratedSet set = ostrel_search::generate_mixture(o.base_count, o.query_count, o.dim, o.seed);
        base = std::move(set.base);
        queries = std::move(set.queries);
        data = "generated Gaussian mixture (seed " + std::to_string(o.seed) + ")";
        // Returns before any normalization or index work, so the files hold the generated vectors
        // unchanged, whatever the metric.
        if (!o.write_base.empty()) {
            write_fvecs(base, o.write_base);
            write_fvecs(queries, o.write_query);
            return 0;
        }
    } else {
        base = ostrel_search::read_fvecs(o.base_path);
        queries = ostrel_search::read_fvecs(o.query_path);
        ostrel_search::check_consistent(base, o.base_path, queries, o.query_path);
        data = o.base_path + ", " + o.query_path;
    }
    // Thread counts are set before the first index is built, so training, adding and searching all
    // run under the same setting.
    omp_set_num_threads(o.threads);
    if (openblas_set_num_threads != nullptr) openblas_set_num_threads(o.threads);
    const faiss::MetricType metric = o.metric == "l2" ? faiss::METRIC_L2 : faiss::METRIC_INNER_PRODUCT;
    // Base and queries are both normalized before the flat index sees them, so the ground truth
    // and all later indexes work on the same unit vectors with the inner product.
    if (o.metric == "cosine") {
        normalize_rows(&base);
        normalize_rows(&queries);
    }
    const idx_t nb = base.rows;
    const int d = base.dim;

    std::ostringstream j;
    j << "{\n  \"peer\": \"faiss\",\n  \"data\": \"" << data << "\",\n  \"base_vectors\": " << base.rows
      << ",\n  \"queries\": " << queries.rows << ",\n  \"dimension\": " << d << ",\n  \"metric\": \"" << o.metric
      << "\",\n  \"threads\": " << o.threads << ",\n  \"blas_kernel\": \"" << ostrel_bench::blas_kernel()
      << "\",\n  \"rerank\": " << o.rerank;

    // The flat index scans every vector, and its answer is the reference for every recall figure
    // that follows. Its own recall is therefore written as 1.0 without being measured.
    faiss::IndexFlat flat(d, metric);
    flat.add(nb, base.data.data());
    Neighbours truth;
    const double truth_seconds = search(flat, queries, &truth);
    j << ",\n  \"exact\": " << row_json(metric == faiss::METRIC_L2 ? "IndexFlatL2" : "IndexFlatIP", 1.0, truth_seconds, queries.rows);

    // The training sample: --train distinct base vectors (all of them when fewer), seeded.
    const size_t sample_count = std::min<size_t>(static_cast<size_t>(o.train), static_cast<size_t>(nb));
    const std::vector<float> sample = seeded_sample(base, sample_count, o.seed);

    j << ",\n  \"pq\": [";
    for (size_t mi = 0; mi < o.subspaces.size(); ++mi) {
        const int32_t m = o.subspaces[mi];
        // The quantizer cuts a vector into M equal parts: dimension 128 allows M = 32 (4 values
        // each) but not M = 48. The dimension is certain only once the data is loaded, hence the
        // check here and not in parse.
        if (d % m != 0) usage_error("--subspaces " + std::to_string(m) + " does not divide the dimension " + std::to_string(d));
        faiss::IndexPQ pq(d, static_cast<size_t>(m), 8, metric);
        pq.pq.cp.niter = o.iterations;
        pq.pq.cp.seed = static_cast<int>(o.seed);
        const double train_seconds = seconds_of([&] { pq.train(static_cast<idx_t>(sample_count), sample.data()); });
        const double encode_seconds = seconds_of([&] { pq.add(nb, base.data.data()); });
        Neighbours found;
        const double pq_seconds = search(pq, queries, &found);
        const double pq_recall = ostrel_search::recall_at(found, truth, kRecallAt);
        // Built after pq.add, since it takes its vector count from pq, and after the plain search,
        // so both timings use the same codes. With --rerank 100 the factor is 10: pq proposes 10 x
        // 10 = 100 candidates per query, and their exact distances decide the final 10.
        faiss::IndexRefineFlat refine(&pq, base.data.data());
        refine.k_factor = static_cast<float>(o.rerank) / kRecallAt;
        const double refine_seconds = search(refine, queries, &found);
        const double refine_recall = ostrel_search::recall_at(found, truth, kRecallAt);
        j << (mi ? ",\n" : "\n") << "    {\"subspaces\": " << m << ", \"training\": " << train_seconds
          << ", \"encoding\": " << encode_seconds << ",\n     \"pq\": " << row_json("IndexPQ", pq_recall, pq_seconds, queries.rows)
          << ",\n     \"pq_rerank\": " << row_json("IndexPQ + IndexRefineFlat", refine_recall, refine_seconds, queries.rows) << "}";
    }
    j << "\n  ]";
    if (o.lists > 0) j << run_ivfpq(o, base, queries, truth, metric);
    j << "\n}\n";

    // The document is written once, after all measurements, so an error or a refused option on the
    // way leaves no partial JSON.
    if (!ostrel_peers::write_text(o.json_path, j.str()))
        throw std::runtime_error((o.json_path.empty() ? "standard output" : o.json_path) + ": cannot write the JSON");
    return 0;
}

}  // namespace

// Parsing runs inside the try block as well. Read, write and FAISS errors arrive as std::exception
// and become one line on standard error with status 1.
int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ostrel-search-faiss: error: %s\n", e.what());
        return 1;
    }
}
