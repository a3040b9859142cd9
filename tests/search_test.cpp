// ostrel-search on a small generated set: the exact path finds the true neighbours, the reranked PQ
// paths reach their recall floor, and the u16 bulk scores stay within the stated quantization bound
// of the float table sums, so both PQ paths rank candidates alike.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// The library the program would run every path through here: the ext library where the build has it
// (every path on every CPU), else the core (the PQ paths only with AVX-512); and its preferred width.
Library every_path_library() { return ext_available() ? Library::ext : Library::core; }
int32_t program_width() { return runs_every_path(every_path_library()) ? 512 : 256; }
#define SKIP_UNLESS_PQ_RUNS()                                   \
    if (!runs_every_path(every_path_library())) GTEST_SKIP() << \
        "CPU lacks AVX-512 F/DQ/CD/BW/VL and this build has no ext library: the PQ paths cannot run"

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
    const Library library = every_path_library();
    const ExactScorer scorer(set.base, c.metric, program_width(), library);
    Neighbours exact;
    exact_search(scorer, set.queries, kRecallAt, threads, &exact, true, "exact");
    EXPECT_EQ(recall_at(exact, reference_neighbours(set.base, set.queries, c.metric, kRecallAt), kRecallAt), 1.0);

    SKIP_UNLESS_PQ_RUNS();
    TrainingSettings training;
    training.subspaces = c.subspaces;
    training.sample = 2000;
    training.iterations = 6;
    training.seed = 7;
    training.threads = threads;
    training.quiet = true;
    training.library = library;
    const PqCodebook book = train_pq(set.base, training);
    const PqCodes codes = encode(set.base, book, 512, threads, true, library);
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
    // The figures printed verify the verdict: the worst candidate lies within its printed limit.
    EXPECT_LE(check.worst.error, check.worst.limit());
    EXPECT_EQ(check.worst.limit(), check.worst.bound + check.worst.allowance);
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
    SKIP_UNLESS_PQ_RUNS();
    ASSERT_EQ(r.paths.size(), 5u);
    for (const char* name : {"pq assemble", "pq assemble + rerank 20", "pq bulk u16", "pq bulk u16 + rerank 20"})
        EXPECT_NE(json.find(std::string("\"name\": \"") + name + "\""), std::string::npos) << name;
    EXPECT_NE(json.find("\"within_bound\": true"), std::string::npos) << json;
}

}  // namespace

namespace {

using namespace ostrel_search;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The selection is total over NaN: a NaN key ranks after every number, also +inf, whatever the push
// order, and NaN keys among themselves (like equal keys) keep the smaller id.
struct TopKCase {
    const char* name;
    size_t k;
    std::vector<float> keys;  // pushed as ids 0, 1, 2, ...
    std::vector<int32_t> want;
};

class TopKOrder : public ::testing::TestWithParam<TopKCase> {};

TEST_P(TopKOrder, NaNRanksLast) {
    const TopKCase& c = GetParam();
    TopK top(c.k);
    for (size_t i = 0; i < c.keys.size(); ++i) top.push(c.keys[i], static_cast<int32_t>(i));
    std::vector<int32_t> got;
    for (const auto& entry : top.sorted()) got.push_back(entry.second);
    EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Search, TopKOrder,
    ::testing::Values(TopKCase{"NaNFirstIsReplaced", 2, {kNaN, 3.0f, 1.0f, 2.0f}, {2, 3}},
                      TopKCase{"NaNAfterInfinity", 3, {kInf, kNaN, 5.0f, -kInf}, {3, 2, 0}},
                      TopKCase{"NaNFillsOnlyEmptySlots", 3, {kNaN, 1.0f, kNaN}, {1, 0, 2}},
                      TopKCase{"AllNaNKeepSmallestIds", 2, {kNaN, kNaN, kNaN, kNaN}, {0, 1}},
                      TopKCase{"NegativeNaN", 2, {-kNaN, -1.0f, 0.0f}, {1, 2}},
                      TopKCase{"EqualKeysSmallerId", 2, {1.0f, 0.5f, 1.0f, 0.5f}, {1, 3}},
                      TopKCase{"SignedZerosTie", 2, {0.0f, -0.0f, 1.0f}, {0, 1}}),
    [](const ::testing::TestParamInfo<TopKCase>& info) { return std::string(info.param.name); });

bool contains(const int32_t* ids, int32_t k, int32_t id) { return std::find(ids, ids + k, id) != ids + k; }

// Queries past one group (kExactQueryGroup) and base rows over several chunks: the result is the same
// for 1 and 3 threads, keys included, and the queries on both sides of the group edge match the
// double-precision brute force.
TEST(ExactSearch, QueryGroupsAndThreadsGiveOneResult) {
    const int32_t query_count = static_cast<int32_t>(kExactQueryGroup) + 7;
    const GeneratedSet set = generate_mixture(3000, query_count, 64, 13);  // 3000 rows of 256 B: 3 chunks
    const ExactScorer scorer(set.base, Metric::l2, program_width(), every_path_library());
    Neighbours one, three;
    std::vector<float> keys_one, keys_three;
    exact_search(scorer, set.queries, kRecallAt, 1, &one, true, "exact", &keys_one);
    exact_search(scorer, set.queries, kRecallAt, 3, &three, true, "exact", &keys_three);
    EXPECT_EQ(one.ids, three.ids);
    ASSERT_EQ(keys_one.size(), keys_three.size());
    EXPECT_EQ(0, std::memcmp(keys_one.data(), keys_three.data(), keys_one.size() * sizeof(float)));
    Matrix edge;  // queries kExactQueryGroup - 5 .. the last
    edge.dim = 64;
    const size_t first = kExactQueryGroup - 5;
    edge.rows = query_count - static_cast<int32_t>(first);
    edge.data.assign(set.queries.row(first), set.queries.row(first) + static_cast<size_t>(edge.rows) * 64);
    const Neighbours truth = reference_neighbours(set.base, edge, Metric::l2, kRecallAt);
    for (size_t q = 0; q < static_cast<size_t>(edge.rows); ++q)
        for (int32_t r = 0; r < kRecallAt; ++r)
            EXPECT_EQ(truth.row(q)[r], three.row(first + q)[r]) << "query " << first + q << " rank " << r;
}

// Cosine keys are bounded before their exact value is computed: with magnitudes across the whole
// range (rows scaled by 1e12 and 1e-12, whose magnitudes leave the bounded range) the search keeps
// exactly the k smallest (key, id) pairs of the exact keys, ties by id.
TEST(ExactSearch, CosineBoundSkipsNoCandidate) {
    GeneratedSet set = generate_mixture(3000, 24, 64, 17);
    for (size_t i = 0; i < 3000; i += 3)
        for (size_t j = 0; j < 64; ++j) set.base.data[i * 64 + j] *= i % 2 == 0 ? 1e12f : 1e-12f;
    for (size_t j = 0; j < 64; ++j) set.base.data[7 * 64 + j] = set.base.data[5 * 64 + j];  // a tie
    const ExactScorer scorer(set.base, Metric::cosine, program_width(), every_path_library());
    Neighbours found;
    std::vector<float> keys;
    exact_search(scorer, set.queries, kRecallAt, 3, &found, true, "exact", &keys);
    for (size_t q = 0; q < 24; ++q) {
        const float magnitude = scorer.magnitude_squared(set.queries.row(q));
        std::vector<std::pair<float, int32_t>> all;
        for (int32_t i = 0; i < 3000; ++i) all.emplace_back(scorer.key(set.queries.row(q), magnitude, i), i);
        std::sort(all.begin(), all.end());
        for (int32_t r = 0; r < kRecallAt; ++r) {
            EXPECT_EQ(all[static_cast<size_t>(r)].second, found.row(q)[r]) << "query " << q << " rank " << r;
            EXPECT_EQ(ostrel_test::bits(all[static_cast<size_t>(r)].first), ostrel_test::bits(keys[q * kRecallAt + static_cast<size_t>(r)]));
        }
    }
}

// Under the cosine a zero vector has no score: a zero base vector ranks last for every query in the
// exact search, both PQ paths and the reranking; for a zero query every candidate ties, so each path
// returns the smallest ids.
TEST(ZeroVectorsUnderCosine, RankLastEverywhere) {
    GeneratedSet set = generate_mixture(1000, 8, 32, 11);
    constexpr int32_t kZeroBase = 3;
    std::fill_n(set.base.data.begin() + kZeroBase * 32, 32, 0.0f);
    std::fill_n(set.queries.data.begin(), 32, 0.0f);  // query 0
    const Library library = every_path_library();
    const ExactScorer scorer(set.base, Metric::cosine, program_width(), library);
    Neighbours exact;
    exact_search(scorer, set.queries, kRecallAt, 2, &exact, true, "exact");
    const std::vector<int32_t> smallest{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(std::vector<int32_t>(exact.row(0), exact.row(0) + kRecallAt), smallest);
    for (size_t q = 1; q < 8; ++q) EXPECT_FALSE(contains(exact.row(q), kRecallAt, kZeroBase)) << "query " << q;

    SKIP_UNLESS_PQ_RUNS();
    TrainingSettings training;
    training.subspaces = 8;
    training.sample = 1000;
    training.iterations = 3;
    training.quiet = true;
    training.library = library;
    const PqCodebook book = train_pq(set.base, training);
    const PqCodes codes = encode(set.base, book, 512, 2, true, library);
    const PqSearcher searcher(book, codes, scorer);
    for (PqPath path : {PqPath::assemble, PqPath::bulk}) {
        SCOPED_TRACE(path == PqPath::bulk ? "bulk" : "assemble");
        std::vector<CandidateList> candidates;
        pq_scan(searcher, path, scorer, set.queries, 50, 2, &candidates);
        Neighbours reranked;
        rerank_all(scorer, set.queries, candidates, kRecallAt, 2, &reranked);
        const Neighbours first = first_k(candidates, kRecallAt);
        EXPECT_EQ(std::vector<int32_t>(first.row(0), first.row(0) + kRecallAt), smallest);
        EXPECT_EQ(std::vector<int32_t>(reranked.row(0), reranked.row(0) + kRecallAt), smallest);
        for (size_t q = 1; q < 8; ++q) {
            for (const auto& c : candidates[q]) EXPECT_NE(c.second, kZeroBase) << "query " << q;
            EXPECT_FALSE(contains(reranked.row(q), kRecallAt, kZeroBase)) << "query " << q;
        }
    }
}

// JSON strings: control bytes, quotes and backslashes escaped; valid UTF-8 kept; every byte outside a
// valid sequence (stray continuation, truncated or overlong sequence, surrogate, beyond U+10FFFF)
// written as \u00XX.
struct JsonCase {
    const char* name;
    std::string in, want;
};

class JsonStrings : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonStrings, StayValid) { EXPECT_EQ(json_string(GetParam().in), "\"" + GetParam().want + "\""); }

INSTANTIATE_TEST_SUITE_P(
    Search, JsonStrings,
    ::testing::Values(JsonCase{"Plain", "base.fvecs", "base.fvecs"},
                      JsonCase{"QuoteBackslashControl", "a\"b\\c\n\x01", "a\\\"b\\\\c\\u000a\\u0001"},
                      JsonCase{"ValidMultibyte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
                      JsonCase{"InvalidByte", "x\xffy", "x\\u00ffy"},
                      JsonCase{"StrayContinuation", "\x80", "\\u0080"},
                      JsonCase{"TruncatedSequence", "\xe2\x82", "\\u00e2\\u0082"},
                      JsonCase{"Overlong", "\xc0\xaf", "\\u00c0\\u00af"},
                      JsonCase{"Surrogate", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
                      JsonCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The u16 table entries are fmin(cap, nearbyint(|t - best| / step)) for every entry, also where the
// quotient is exactly a half (ties to even) or a float away from one, in rows of every magnitude, and
// for NaN. The step 103 * 2^e has a short mantissa, so that the halves (k + 1/2) * step are floats (and
// 103's rounded reciprocal misses many of them: a rounding shortcut through it is caught).
TEST(QuantizedTables, EntriesAreTheRoundedQuotients) {
    std::mt19937 rng(2024);
    for (const int32_t subspaces : {1, 7, 98}) {
        for (const int exponent : {-100, -10, 0, 20, 90}) {
            SCOPED_TRACE("M " + std::to_string(subspaces) + ", step 103 * 2^" + std::to_string(exponent));
            const double step = std::ldexp(103.0, exponent);
            const double cap = std::floor(65535.0 / subspaces);
            const size_t n = static_cast<size_t>(subspaces) * kCentroids;
            std::vector<float> rows(n), best(static_cast<size_t>(subspaces), 0.0f);
            for (size_t i = 0; i < n; ++i) {
                const double k = static_cast<double>(rng() % static_cast<uint32_t>(cap));
                const float half = static_cast<float>((k + 0.5) * step);
                const float choices[] = {half, std::nextafter(half, 0.0f), std::nextafter(half, 3e38f),
                                         static_cast<float>(k * step)};
                rows[i] = (i % kCentroids == 1) ? static_cast<float>(cap * step) : choices[rng() % 4];
                if (i % kCentroids == 0) rows[i] = 0.0f;  // the row's best
            }
            rows[n / 2 + 3] = std::numeric_limits<float>::quiet_NaN();
            QuantizedTables q;
            quantize_rows(rows.data(), best.data(), subspaces, false, &q);
            ASSERT_EQ(q.step, static_cast<float>(step));
            size_t wrong = 0;
            for (size_t i = 0; i < n; ++i) {
                const double away = std::fabs(static_cast<double>(rows[i]) - best[i / kCentroids]);
                const uint16_t want = static_cast<uint16_t>(std::fmin(cap, std::nearbyint(away / step)));
                if (q.entries[i] != want && wrong++ < 5)
                    ADD_FAILURE() << "entry " << i << ": " << q.entries[i] << ", want " << want;
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

}  // namespace
