// ostrel-search on a small generated set: the exact path finds the true neighbours, the reranked PQ
// paths reach their recall floor, and the u16 bulk scores stay within the stated quantization bound
// of the float table sums, so both PQ paths rank candidates alike.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostrel_simd.h>

#include "support/test_support.h"

#include "dataset.h"
#include "exact.h"
#include "pq.h"
#include "pq_search.h"
#include "report.h"
#include "search.h"

namespace {

using namespace ostrel_search;

// Plain double-precision brute force, independent of the library: the 10 nearest ids per query.
Neighbours reference_neighbours(const Matrix& base, const Matrix& queries, Metric metric, int32_t k) {
    Neighbours out;
    out.rows = queries.rows;
    out.k = k;
    const size_t d = static_cast<size_t>(base.dim);
    for (size_t q = 0; q < static_cast<size_t>(queries.rows); ++q) {
        std::vector<std::pair<double, int32_t>> keyed;
        for (size_t i = 0; i < static_cast<size_t>(base.rows); ++i) {
            double dot = 0, l2 = 0, qq = 0, xx = 0;
            for (size_t j = 0; j < d; ++j) {
                const double a = queries.row(q)[j], b = base.row(i)[j];
                dot += a * b, l2 += (a - b) * (a - b), qq += a * a, xx += b * b;
            }
            const double key = metric == Metric::l2 ? l2 : metric == Metric::dot ? -dot : -dot / std::sqrt(qq * xx);
            keyed.emplace_back(key, static_cast<int32_t>(i));
        }
        std::partial_sort(keyed.begin(), keyed.begin() + k, keyed.end());
        for (int32_t i = 0; i < k; ++i) out.ids.push_back(keyed[static_cast<size_t>(i)].second);
    }
    return out;
}

struct SearchCase {
    const char* name;
    Metric metric;
    int32_t dim, subspaces;  // 16 subspaces: one gather block; 24: a block and a tail of 8
    double pq_floor;         // recall@10 of PQ alone (measured 0.69 to 0.91 on this data)
};

class SmallSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SmallSearch, RecallAndConsistency) {
    const SearchCase& c = GetParam();
    const GeneratedSet set = generate_mixture(4000, 40, c.dim, 7);
    const int threads = 2;

    // The exact path with the library's kernels matches the double-precision brute force.
    const int32_t width = check_compatibility() ? 512 : 256;  // as the program picks it
    const ExactScorer scorer(set.base, c.metric, width);
    Neighbours exact;
    exact_search(scorer, set.queries, kRecallAt, threads, &exact, true, "exact");
    EXPECT_EQ(recall_at(exact, reference_neighbours(set.base, set.queries, c.metric, kRecallAt), kRecallAt), 1.0);

    OSTREL_SKIP_WITHOUT_AVX512();
    TrainingSettings training;
    training.subspaces = c.subspaces;
    training.sample = 2000;
    training.iterations = 6;
    training.seed = 7;
    training.threads = threads;
    training.quiet = true;
    const PqCodebook book = train_pq(set.base, training);
    const PqCodes codes = encode(set.base, book, 512, threads, true);
    const PqSearcher searcher(book, codes, scorer);

    constexpr int32_t kRerank = 50;
    std::vector<CandidateList> assembled, bulk;
    pq_scan(searcher, PqPath::assemble, scorer, set.queries, kRerank, threads, &assembled);
    pq_scan(searcher, PqPath::bulk, scorer, set.queries, kRerank, threads, &bulk);
    for (const auto* candidates : {&assembled, &bulk}) {
        Neighbours reranked;
        rerank_all(scorer, set.queries, *candidates, kRecallAt, threads, &reranked);
        // Reranking 50 of 4000 candidates finds nearly all true neighbours (measured 1.0 on this data).
        EXPECT_GE(recall_at(reranked, exact, kRecallAt), 0.95) << (candidates == &bulk ? "bulk" : "assemble");
        EXPECT_GE(recall_at(first_k(*candidates, kRecallAt), exact, kRecallAt), c.pq_floor);
    }

    // The two PQ paths agree: most of the top 10 are shared.
    EXPECT_GE(recall_at(first_k(bulk, kRecallAt), first_k(assembled, kRecallAt), kRecallAt), 0.9);
    if (c.metric == Metric::cosine) return;  // the cosine score cannot be inverted to the table value

    // Every candidate's bulk value lies within M * step / 2 (plus float rounding) of its table sum.
    const QuantizationCheck check = check_quantization(searcher, set.queries, static_cast<size_t>(set.queries.rows));
    EXPECT_EQ(check.compared, static_cast<size_t>(set.queries.rows) * 4000u);
    EXPECT_TRUE(check.within_bound()) << "max error " << check.max_error << " bound " << check.bound
                                      << " excess " << check.max_excess;
    EXPECT_GT(check.max_error, 0.0);  // the check does see the quantization
    // Hence the bulk path's 10th candidate is at most twice the bound worse, by the table sum, than
    // the assemble path's 10th.
    QueryScratch scratch = searcher.make_scratch();
    for (size_t q = 0; q < static_cast<size_t>(set.queries.rows); ++q) {
        searcher.build_quantized(set.queries.row(q), &scratch);
        const double bound = scratch.quantized.error_bound();
        searcher.build_table(set.queries.row(q), &scratch);
        auto key = [&](int32_t id) {
            const double sum = searcher.table_sum(static_cast<size_t>(id), scratch);
            return c.metric == Metric::l2 ? sum : -sum;
        };
        const double assembled_10th = key(assembled[q][kRecallAt - 1].second);
        for (int32_t i = 0; i < kRecallAt; ++i)
            EXPECT_LE(key(bulk[q][static_cast<size_t>(i)].second), assembled_10th + 2 * bound * 1.01 + 1e-4)
                << "query " << q << " rank " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Search, SmallSearch,
                         ::testing::Values(SearchCase{"L2_16", Metric::l2, 64, 16, 0.6},
                                           SearchCase{"L2_24", Metric::l2, 48, 24, 0.8},
                                           SearchCase{"Dot_16", Metric::dot, 64, 16, 0.6},
                                           SearchCase{"Cosine_16", Metric::cosine, 64, 16, 0.6},
                                           SearchCase{"Cosine_24", Metric::cosine, 48, 24, 0.8}),
                         [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// The whole program run as main() runs it, on a tiny set: every path reports, the JSON carries them.
TEST(SearchRun, ReportAndJson) {
    Options o;
    o.base_count = 1500, o.query_count = 12, o.dim = 32, o.subspaces = 8, o.rerank = 20;
    o.train = 1000, o.iterations = 3, o.threads = 2, o.quiet = true;
    const Report r = run_search(o);
    EXPECT_EQ(r.avx512, ostrel_test::cpu_has_avx512());
    ASSERT_FALSE(r.paths.empty());
    EXPECT_EQ(r.paths[0].name, "exact");
    EXPECT_EQ(r.paths[0].recall, 1.0);
    const std::string json = to_json(r);
    EXPECT_NE(json.find("\"name\": \"exact\""), std::string::npos) << json;
    OSTREL_SKIP_WITHOUT_AVX512();
    ASSERT_EQ(r.paths.size(), 5u);
    for (const char* name : {"pq assemble", "pq assemble + rerank 20", "pq bulk u16", "pq bulk u16 + rerank 20"})
        EXPECT_NE(json.find(std::string("\"name\": \"") + name + "\""), std::string::npos) << name;
    EXPECT_NE(json.find("\"within_bound\": true"), std::string::npos) << json;
}

}  // namespace
