// FlatIndex and PqIndex (the indexes of the Python package): results equal to the layer's exact search
// and PQ scan (a PqIndex of f16 / bf16 rows: the float32 one's over the widened rows), the same after save /
// load, and concurrent const searches (run under ThreadSanitizer in the tsan build) sharing the scorer each
// index builds on first use.
#include "flat_index.h"
#include "pq_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace ostrel_search {
namespace {

// Searches are run into flat Results buffers and compared whole, so an index, its saved and loaded
// copy and a search built by hand can be checked against one another. run() sizes the buffers and
// hands raw pointers to the search; expect_same_from_threads() repeats that from four threads over
// the one shared data set. Two Results are equal when the ids match in order and the distances
// match by value, with NaN equal to NaN, because ranks without a vector carry a NaN distance that
// would otherwise never equal itself.
struct Results {
    std::vector<float> distances;
    std::vector<int64_t> ids;
    bool operator==(const Results& o) const {
        // The size check must come first: std::equal takes no end for the second range and would
        // read past a shorter one.
        return ids == o.ids && distances.size() == o.distances.size() &&
               std::equal(distances.begin(), distances.end(), o.distances.begin(),
                          [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; });
    }
};

template <class F>
Results run(int32_t rows, int32_t k, F&& search) {
    // The search writes through raw pointers, so both vectors get their full rows * k size
    // beforehand. Widening rows first keeps the product out of 32-bit arithmetic.
    Results r{std::vector<float>(static_cast<size_t>(rows) * k), std::vector<int64_t>(static_cast<size_t>(rows) * k)};
    search(ResultsOut{k, r.distances.data(), r.ids.data()});
    return r;
}

// The process id keeps test processes running at the same time from overwriting each other's
// files; within one process, the callers pass different names.
std::string temp_path(const char* name) {
    return ::testing::TempDir() + "index_classes_test_" + std::to_string(::getpid()) + "_" + name;
}

const GeneratedSet& data() {
    // Built once, on the first call. Initialization of a local static is thread-safe, and later
    // callers, including the search threads, only read it.
    static const GeneratedSet set = generate_mixture(2000, 40, 16, 3);
    return set;
}

// The results of `search` from four threads at once, each checked against the first.
template <class F>
void expect_same_from_threads(const Results& want, int32_t k, F&& search) {
    // Sized before any thread starts, so the elements never move and each thread writes only its
    // own.
    std::vector<Results> got(4);
    std::vector<std::thread> threads;
    for (Results& r : got) threads.emplace_back([&] { r = run(data().queries.rows, k, search); });
    // Joining comes before the comparison, which would otherwise race with the writes to got;
    // destroying a joinable std::thread would also terminate the process.
    for (std::thread& t : threads) t.join();
    for (const Results& r : got) EXPECT_TRUE(r == want);
}

TEST(FlatIndex, EqualsTheExactSearchAfterAddsAndALoad) {
    const GeneratedSet& set = data();
    for (Metric metric : {Metric::l2, Metric::dot, Metric::cosine}) {
        FlatIndex index(set.base.dim, metric);
        index.add(set.base.data.data(), 700);
        // Ids must continue across adds: base row 700, the first of this second batch, has to come
        // back as id 700 to match the search over the whole base.
        index.add(set.base.row(700), set.base.rows - 700);
        Neighbours truth;
        std::vector<float> keys;
        exact_search(ExactScorer(set.base, metric, 512, Library::ext), set.queries, 10, 2, &truth, true, "", &keys);
        const Results got = run(set.queries.rows, 10, [&](const ResultsOut& out) { index.search(set.queries, 3, out); });
        for (size_t i = 0; i < truth.ids.size(); ++i) {
            EXPECT_EQ(got.ids[i], truth.ids[i]);
            // For similarity metrics the exact search's keys are negated scores: a key of -0.8
            // must appear as the distance 0.8. Other metrics return the key unchanged.
            EXPECT_EQ(got.distances[i], kernels_of(metric).similarity ? -keys[i] : keys[i]);
        }
        const std::string path = temp_path("flat");
        index.save(path);
        const auto loaded = FlatIndex::load(path);
        // The file is gone before the loaded index is searched, so the searches cannot depend on
        // reopening the path.
        std::remove(path.c_str());
        expect_same_from_threads(got, 10, [&](const ResultsOut& out) { loaded->search(set.queries, 2, out); });
    }
}

TEST(FlatIndex, PadsRanksBeyondTheVectorCountAndRefusesBadInput) {
    FlatIndex index(4, Metric::l2);
    const float rows[8] = {1, 0, 0, 0, 0, 2, 0, 0};
    index.add(rows, 2);
    Matrix query{1, 4, {0, 0, 0, 0}};
    const Results r = run(1, 3, [&](const ResultsOut& out) { index.search(query, 1, out); });
    // The zero query is nearer to (1,0,0,0) than to (0,2,0,0), giving ids 0 and 1. The third rank
    // has no vector and is padded with id -1 and a NaN distance.
    EXPECT_EQ(r.ids, (std::vector<int64_t>{0, 1, -1}));
    EXPECT_TRUE(std::isnan(r.distances[2]));
    const float bad[4] = {0, NAN, 0, 0};
    EXPECT_THROW(index.add(bad, 1), std::invalid_argument);
    // The refused row must leave the index as it was, still holding two vectors.
    EXPECT_EQ(index.size(), 2);
    Matrix wide{1, 5, FloatVector(5)};
    EXPECT_THROW(run(1, 1, [&](const ResultsOut& out) { index.search(wide, 1, out); }), std::invalid_argument);
}

// 4 subspaces of 4 dimensions, trained briefly on a sample of 1,000.
PqIndexSettings small_pq_settings() {
    // Fields not set here keep their defaults, among them the seed, which the hand-built training
    // below copies.
    PqIndexSettings settings;
    settings.subspaces = 4;
    settings.sample = 1000;
    settings.iterations = 3;
    return settings;
}

TEST(PqIndex, ScansAndRerankAgreeAcrossThreadsLoadsAndTheLayer) {
    const GeneratedSet& set = data();
    const PqIndexSettings settings = small_pq_settings();
    PqIndex index(set.base.dim, Metric::l2, settings);
    EXPECT_THROW(index.add(set.base, 1), std::invalid_argument);  // not trained
    index.train(set.base, 3);
    index.add(set.base, 3);
    EXPECT_THROW(index.train(set.base, 1), std::invalid_argument);  // holds vectors
    const std::string path = temp_path("pq");
    index.save(path);
    const auto loaded = PqIndex::load(path);
    // This has to run while the file still exists; after the removal, a failure to load would say
    // nothing about the kind check.
    EXPECT_THROW(FlatIndex::load(path), InputError);  // another kind
    std::remove(path.c_str());
    for (PqScan scan : {PqScan::assemble, PqScan::bulk})
        for (int32_t rerank : {0, 50}) {
            const Results want =
                run(set.queries.rows, 10, [&](const ResultsOut& out) { index.search(set.queries, scan, rerank, 1, out); });
            expect_same_from_threads(want, 10, [&](const ResultsOut& out) {
                loaded->search(set.queries, scan, rerank, 4, out);
            });
        }
    // The layer's own PQ scan, by hand, for the first query.
    TrainingSettings t;
    // These values must mirror small_pq_settings(), seed included: other training inputs could
    // give another codebook, and the exact comparison of scores below would no longer hold.
    t.subspaces = 4;
    t.sample = 1000;
    t.iterations = 3;
    t.seed = settings.seed;
    t.quiet = true;
    t.library = Library::ext;
    const PqCodebook book = train_pq(set.base, t);
    const PqCodes codes = encode(set.base, book, 512, 1, true, Library::ext);
    const ExactScorer scorer(set.base, Metric::l2, 512, Library::ext);
    const PqSearcher searcher(book, codes, scorer);
    QueryScratch scratch = searcher.make_scratch();
    TopK top(10);
    searcher.scan_assemble(set.queries.row(0), 0.0f, &scratch, &top);
    // A rerank of 0 leaves the scan's own scores in the results, which is what the hand-run scan
    // collected in top.
    const Results got = run(set.queries.rows, 10, [&](const ResultsOut& out) {
        index.search(set.queries, PqScan::assemble, 0, 2, out);
    });
    const CandidateList best = top.sorted();
    // The first query's ranks fill the first 10 slots, so r indexes got directly. Each candidate
    // is a pair of score and id.
    for (size_t r = 0; r < best.size(); ++r) {
        EXPECT_EQ(got.ids[r], best[r].second);
        EXPECT_EQ(got.distances[r], best[r].first);
    }
}

// A PQ index of f16 / bf16 rows is the float32 index of the widened rows: the same codes, scans and reranked
// scores (cosine: the same magnitudes), also after a save and a load of its 16-bit file.
TEST(PqIndex, HalfRowsGiveTheFloatIndexOfTheWidenedRows) {
    const GeneratedSet& set = data();
    const PqIndexSettings settings = small_pq_settings();
    for (const ElementType type : {ElementType::f16, ElementType::bf16}) {
        std::vector<uint16_t> halves;
        for (float x : set.base.data) halves.push_back(type == ElementType::f16 ? f16_from_f32(x) : bf16_from_f32(x));
        // The reference index needs these widened values rather than the original floats, since
        // rounding to 16 bits changes them: 0.1 becomes about 0.09998 in f16.
        const Matrix widened = widened_rows(type, halves.data(), set.base.rows, set.base.dim);
        for (const Metric metric : {Metric::l2, Metric::cosine}) {
            SCOPED_TRACE(::testing::Message() << element_type_name(type) << " " << metric_name(metric));
            PqIndex typed(set.base.dim, metric, settings, type), reference(set.base.dim, metric, settings);
            typed.train_halves(halves.data(), set.base.rows, 3);
            typed.add_halves(halves.data(), 1200, 2);
            // The offset counts 16-bit elements, not rows, hence the factor dim. The reference
            // adds its rows in one call, so splitting them at row 1200 must not change the codes
            // or ids.
            typed.add_halves(halves.data() + 1200 * static_cast<size_t>(set.base.dim), set.base.rows - 1200, 2);
            reference.train(widened, 1);
            reference.add(widened, 1);
            const std::string path = temp_path("pq_typed");
            typed.save(path);
            const auto loaded = PqIndex::load(path);
            std::remove(path.c_str());
            EXPECT_EQ(loaded->element_type(), type);
            for (PqScan scan : {PqScan::assemble, PqScan::bulk})
                for (int32_t rerank : {0, 50}) {
                    // One search for all three indexes, so that scan, rerank and k are the same on
                    // both sides of each comparison.
                    const auto search = [&](const PqIndex& i) {
                        return run(set.queries.rows, 10, [&](const ResultsOut& out) { i.search(set.queries, scan, rerank, 2, out); });
                    };
                    const Results want = search(reference);
                    EXPECT_TRUE(search(typed) == want);
                    EXPECT_TRUE(search(*loaded) == want);
                }
        }
    }
    PqIndex f16(16, Metric::l2, settings, ElementType::f16);
    std::vector<uint16_t> bad(16 * 300, 0x3c00);
    // Element 114 is dimension 2 of row 7; a single non-finite value among 300 otherwise valid
    // rows must make training throw.
    bad[16 * 7 + 2] = 0xfc00;  // -inf
    EXPECT_THROW(f16.train_halves(bad.data(), 300, 1), std::invalid_argument);
    EXPECT_THROW(f16.add(data().base, 1), std::logic_error);
    EXPECT_THROW(PqIndex(16, Metric::l2, settings, ElementType::u8), std::invalid_argument);
}

}  // namespace
}  // namespace ostrel_search
