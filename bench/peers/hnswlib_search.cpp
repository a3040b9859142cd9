// ostrel-search-hnswlib: hnswlib (Debian's libhnswlib-dev, header-only, compiled here with -O3
// -march=native so its own AVX-512 / AVX distances are in) on ostrel-search's data, with ostrel-search
// --index hnsw's settings: the same M, ef_construction, ef sweep and threads, the same work split
// (ostrel_search::parallel_for for the inserts and the queries) and the same columns. Recall@10 is
// against the exact search of the index layer (the ext library's scores).
//   l2: hnswlib::L2Space; dot: hnswlib::InnerProductSpace (1 - dot).
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dataset.h"
#include "exact.h"
#include "peer_output.h"
#include "result_hash.h"

namespace {

using namespace ostrel_search;
constexpr int32_t kRecallAt = 10;

// The two data paths have no usable default; parse refuses to go on without them.
struct PeerOptions {
    std::string base_path, query_path, json_path, metric = "l2";
    int32_t degree = 16, ef_construction = 200;
    std::vector<int32_t> ef{16, 24, 32, 48, 64, 128, 256};
    int threads = 1;
};

const char* kUsage =
    "usage: ostrel-search-hnswlib --base FILE.fvecs --query FILE.fvecs [options]\n"
    "hnswlib on ostrel-search's data; prints a table, --json FILE also writes the rows.\n"
    "  --metric l2|dot  --graph-degree M (16)  --ef-construction E (200)  --ef E1,E2,... (16,...,256)\n"
    "  --threads T (1)  --json FILE\n";

// Accepts whole numbers from 1 to 1048576, so the cast to int32_t cannot lose anything. Bad text
// throws instead of exiting, and main then prints the message with the usage.
int32_t to_int(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 1 || v > (1 << 20)) throw std::runtime_error(option + ": bad value '" + text + "'");
    return static_cast<int32_t>(v);
}

PeerOptions parse(int argc, char** argv) {
    PeerOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        const std::string v = argv[++i];
        if (a == "--base") o.base_path = v;
        else if (a == "--query") o.query_path = v;
        else if (a == "--json") o.json_path = v;
        else if (a == "--metric") o.metric = v;
        else if (a == "--graph-degree") o.degree = to_int(a, v);
        else if (a == "--ef-construction") o.ef_construction = to_int(a, v);
        else if (a == "--threads") o.threads = to_int(a, v);
        else if (a == "--ef") {
            // A given list replaces the default sweep instead of extending it.
            o.ef.clear();
            std::stringstream s(v);
            for (std::string item; std::getline(s, item, ',');) {
                o.ef.push_back(to_int(a, item));
                // hnswlib searches with the larger of ef and k, so an ef of 5 would run as 10 and
                // its row would carry a misleading label.
                if (o.ef.back() < kRecallAt) throw std::runtime_error("--ef values must be at least 10, not " + item);
            }
        } else throw std::runtime_error("unknown argument " + a);
    }
    if (o.base_path.empty() || o.query_path.empty()) throw std::runtime_error("--base and --query are needed");
    if (o.metric != "l2" && o.metric != "dot") throw std::runtime_error("--metric wants l2 or dot");
    return o;
}

// One step of the ef sweep. run fills it by position, so the order of the fields must match the
// braces there. The distance count is an average per query, and the hash covers the ids of the
// whole result, which lets two runs be compared for identical output.
struct Row {
    int32_t ef;
    double recall, seconds, cpu_seconds, distances_per_query;
    uint64_t ids_hash;
};

// Builds the graph once and then changes nothing but ef between the rows, so their differences in
// recall and speed come from the search setting.
int run(const PeerOptions& o) {
    const Matrix base = read_fvecs(o.base_path), queries = read_fvecs(o.query_path);
    check_consistent(base, o.base_path, queries, o.query_path);
    const Metric metric = o.metric == "l2" ? Metric::l2 : Metric::dot;
    const ExactScorer scorer(base, metric, 512, Library::ext);
    Neighbours truth;
    // Done before either clock starts, so the exact search counts towards neither the build time
    // nor the query times.
    exact_search(scorer, queries, kRecallAt, o.threads, &truth, true, "ground truth");

    const size_t dim = static_cast<size_t>(base.dim);
    // The index keeps a pointer to the dimension stored inside the space, so the space must
    // outlive it. Declaring it first ensures that, as locals are destroyed in reverse order.
    std::unique_ptr<hnswlib::SpaceInterface<float>> space;
    if (metric == Metric::l2) space = std::make_unique<hnswlib::L2Space>(dim);
    else space = std::make_unique<hnswlib::InnerProductSpace>(dim);
    // The capacity is fixed at base.rows, which is exactly the number of points inserted below;
    // hnswlib throws on an insert beyond it.
    hnswlib::HierarchicalNSW<float> index(space.get(), static_cast<size_t>(base.rows), static_cast<size_t>(o.degree),
                                          static_cast<size_t>(o.ef_construction));
    // The first point alone, then the rest from every thread (hnswlib's own Python binding does the same).
    const auto t0 = std::chrono::steady_clock::now();
    // The label is the row number, so the labels returned by a search can be compared directly
    // with the ids in truth.
    index.addPoint(base.row(0), 0);
    // Row 0 is already in, so the range is one shorter and shifted by one: for 1000 rows it runs
    // over 0 to 998 and inserts rows 1 to 999.
    const Timing build = parallel_for(static_cast<size_t>(base.rows - 1), 1, o.threads, [&](size_t b, size_t e, int) {
        for (size_t i = b; i < e; ++i) index.addPoint(base.row(i + 1), i + 1);
    });
    // Measured from t0 and so includes the first insert, whereas build.cpu covers the parallel
    // part alone.
    const double build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::vector<Row> rows;
    for (int32_t ef : o.ef) {
        index.setEf(static_cast<size_t>(ef));
        // hnswlib adds to this counter across searches, so without the reset a row would include
        // the work of the smaller ef values before it.
        index.metric_distance_computations = 0;
        Neighbours found;
        found.rows = queries.rows;
        found.k = kRecallAt;
        // A query that finds fewer than 10 neighbours leaves -1 in its last places, which is no
        // row number.
        found.ids.assign(static_cast<size_t>(queries.rows) * kRecallAt, -1);
        // Query q writes only to its own ten places, q * 10 to q * 10 + 9, so the threads need no
        // lock on found.
        const Timing t = parallel_for(static_cast<size_t>(queries.rows), 16, o.threads, [&](size_t b, size_t e, int) {
            for (size_t q = b; q < e; ++q) {
                auto result = index.searchKnn(queries.row(q), kRecallAt);
                // With 10 results i runs from 9 down to 0, so the nearest lands first. With 3 it
                // fills places 2, 1 and 0. Testing before decrementing lets the unsigned index
                // stop at 0 without wrapping.
                for (size_t i = result.size(); i-- > 0;) {  // the heap pops its worst first
                    found.ids[q * kRecallAt + i] = static_cast<int32_t>(result.top().second);
                    result.pop();
                }
            }
        });
        rows.push_back({ef, recall_at(found, truth, kRecallAt), t.wall, t.cpu,
                        static_cast<double>(index.metric_distance_computations.load()) / queries.rows,
                        hash_ids(found)});
    }

    std::printf("hnswlib %s: %d base vectors, %d queries, dimension %d, metric %s, M %d, ef_construction %d, %d threads\n",
                "0.6.2 (-O3 -march=native)", base.rows, queries.rows, base.dim, o.metric.c_str(), o.degree,
                o.ef_construction, o.threads);
    std::printf("build %.2f s (%.2f CPU s)\n%-14s %9s %11s %13s  %s\n", build_seconds, build.cpu, "path", "recall@10",
                "queries/s", "scores/query", "ids hash");
    for (const Row& r : rows)
        std::printf("hnswlib ef %-4d %9.4f %11.1f %13.0f  %s\n", r.ef, r.recall, queries.rows / r.seconds,
                    r.distances_per_query, hash_hex(r.ids_hash).c_str());
    // The table is printed in either case; the JSON is built only when a path was given.
    if (o.json_path.empty()) return 0;
    std::ostringstream j;
    j << "{\n  \"peer\": \"hnswlib 0.6.2\",\n  \"metric\": \"" << o.metric << "\",\n  \"threads\": " << o.threads
      << ",\n  \"base_vectors\": " << base.rows << ",\n  \"queries\": " << queries.rows
      << ",\n  \"index\": {\"kind\": \"hnswlib\", \"graph_degree\": " << o.degree
      << ", \"ef_construction\": " << o.ef_construction << ", \"seconds\": {\"build\": " << build_seconds
      << ", \"build_cpu\": " << build.cpu << "}},\n  \"sweep\": [";
    // candidates_per_query is the same figure as the table's scores/query column.
    for (size_t i = 0; i < rows.size(); ++i)
        j << (i ? ",\n" : "\n") << "    {\"index\": \"hnswlib\", \"parameter\": \"ef\", \"value\": " << rows[i].ef
          << ", \"recall_at_10\": " << rows[i].recall << ", \"queries_per_second\": " << queries.rows / rows[i].seconds
          << ", \"seconds\": " << rows[i].seconds << ", \"cpu_seconds\": " << rows[i].cpu_seconds
          << ", \"candidates_per_query\": " << rows[i].distances_per_query << ", \"ids_hash\": \""
          << hash_hex(rows[i].ids_hash) << "\"}";
    j << "\n  ]\n}\n";
    // By now the table is out, so a failed write loses just the JSON and is reported through the
    // exit status.
    if (!ostrel_peers::write_text(o.json_path, j.str())) {
        std::fprintf(stderr, "ostrel-search-hnswlib: cannot write %s\n", o.json_path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        // parse and run throw to the same handler, so the usage text also follows errors such as
        // an unreadable data file.
        std::fprintf(stderr, "ostrel-search-hnswlib: %s\n%s", e.what(), kUsage);
        return 1;
    }
}
