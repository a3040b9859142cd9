// ostrel-search's kernel tables and result hashes: the core row (loops of single core calls) and the ext
// row give the same bits for every entry, and the hash tells results apart by every id and score bit.
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostrel_simd.h>

#include "exact.h"
#include "topk.h"
#include "kernels.h"
#include "result_hash.h"
#include "support/bits.h"

namespace {

using namespace ostrel_search;

TEST(ResultHash, KnownFnv1aValues) {
    const struct {
        // The length comes from strlen, so the terminating zero is not hashed.
        const char* text;
        uint64_t hash;
    } cases[] = {{"", 0xcbf29ce484222325ull}, {"a", 0xaf63dc4c8601ec8cull}, {"foobar", 0x85944171f73967e8ull}};
    // Both sides go through hash_hex, so a failure prints the two hashes in hex.
    for (const auto& c : cases) EXPECT_EQ(hash_hex(fnv1a64(c.text, std::strlen(c.text))), hash_hex(c.hash)) << c.text;
}

TEST(ResultHash, EveryIdShapeAndBitCounts) {
    Neighbours a;
    a.rows = 2;
    a.k = 3;
    a.ids = {5, 1, 9, 0, 2, 7};
    // Each copy differs from a in one respect. changed_id alters row 1, column 1 from 2 to 3.
    // reshaped keeps the six ids but calls them 3 rows of 2, so only the shape can change its
    // hash.
    Neighbours changed_id = a, reshaped = a, swapped = a;
    changed_id.ids[4] = 3;
    reshaped.rows = 3;
    reshaped.k = 2;
    std::swap(swapped.ids[0], swapped.ids[1]);  // the order within a row is part of the result
    for (const Neighbours* other : {&changed_id, &reshaped, &swapped}) EXPECT_NE(hash_ids(a), hash_ids(*other));
    // The copy has its own storage, so equal hashes show that the contents count and not the
    // address.
    EXPECT_EQ(hash_ids(a), hash_ids(Neighbours(a)));
    // 0.0f and -0.0f compare equal as floats and differ only in the sign bit; the next check
    // differs only in the lowest mantissa bit.
    EXPECT_NE(hash_score_bits({0.0f, 1.0f}), hash_score_bits({-0.0f, 1.0f}));
    EXPECT_NE(hash_score_bits({1.0f}), hash_score_bits({std::nextafter(1.0f, 2.0f)}));
}

TEST(KernelTables, ExtUnavailableIsReported) {
    if (ext_available()) GTEST_SKIP() << "this build has the ext library";
    // Asking for a library that the build lacks must throw, not fall back to the core row; the
    // path name can still be asked for and reads "unavailable".
    EXPECT_THROW(kernels(Library::ext), std::runtime_error);
    EXPECT_EQ(kernel_path_name(Library::ext), "unavailable");
}

// Full-mantissa values across mixed exponents, with cancellation: orders that differ show in the bits.
std::vector<float> random_floats(size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-6, 6);
    std::vector<float> v(n);
    // Scales by 2^-6 to 2^6, so magnitudes stay within 64. Both draws share rng in an unspecified
    // order, so the values may vary between compilers; the tests compare two results on the same
    // values and fix none.
    for (float& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
    return v;
}

// Compares bits, not values: equal NaNs match, while 0.0 and -0.0 do not, which == would judge the
// other way round. A failed ASSERT returns only from this helper, so the caller goes on to its
// next kernel.
template <class T> void expect_same_bits(const std::vector<T>& want, const std::vector<T>& got, const char* what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(ostrel_test::bits(want[i]), ostrel_test::bits(got[i])) << what << " element " << i;
}

// Every entry of the two tables on the same inputs: odd strides, lengths off every block edge, the
// program's shapes (256 centroids, 32-neighbour blocks).
TEST(KernelTables, CoreAndExtGiveTheSameBits) {
    if (!ext_available()) GTEST_SKIP() << "this build has no ext library";
    if (!ostrel_test::cpu_has_avx512()) GTEST_SKIP() << "CPU lacks AVX-512 F/DQ/CD/BW/VL: the core row cannot run";
    const KernelTable& core = kernels(Library::core);
    const KernelTable& ext = kernels(Library::ext);
    // A 512-bit register holds 16 floats and a 256-bit one 8. The lengths lie below, on and just
    // past those blocks; 100 leaves a tail of 4 at either width.
    for (const int32_t length : {1, 2, 7, 16, 17, 100, 128}) {
        SCOPED_TRACE("length " + std::to_string(length));
        // The seed depends on the length alone, so each length gets the same data whatever ran
        // before it.
        std::mt19937 rng(static_cast<uint32_t>(1000 + length));
        // The stride leaves 3 floats between rows. They hold random values too, so a kernel that
        // reads past length picks up wrong numbers instead of harmless zeros.
        const int64_t stride = length + 3, queries = 5, rows = 37;
        const std::vector<float> q = random_floats(static_cast<size_t>(queries * stride), rng);
        const std::vector<float> r = random_floats(static_cast<size_t>(rows * stride), rng);
        // Row indices out of order, with row 5 twice, and both the first row and the last one, 36.
        const std::vector<int64_t> ids = {36, 0, 5, 5, 17, 2};
        for (const int32_t width : {256, 512}) {
            // Each query's results are rows + 1 = 38 apart, which leaves one unused slot that
            // starts as 0 in both buffers. The comparison covers it, so a stray write by one row
            // of the table shows.
            std::vector<float> want(static_cast<size_t>(queries * (rows + 1))), got(want.size());
            core.dot_many(width, q.data(), stride, queries, r.data(), stride, rows, length, want.data(), rows + 1);
            ext.dot_many(width, q.data(), stride, queries, r.data(), stride, rows, length, got.data(), rows + 1);
            expect_same_bits(want, got, "dot_many");
            core.euclidean_many(width, q.data(), stride, queries, r.data(), stride, rows, length, want.data(), rows + 1);
            ext.euclidean_many(width, q.data(), stride, queries, r.data(), stride, rows, length, got.data(), rows + 1);
            expect_same_bits(want, got, "euclidean_many");
            std::vector<float> want_ids(ids.size()), got_ids(ids.size());
            // Only the first query is scored here, against the 6 rows named in ids.
            core.dot_ids(width, q.data(), r.data(), stride, ids.data(), 6, length, want_ids.data());
            ext.dot_ids(width, q.data(), r.data(), stride, ids.data(), 6, length, got_ids.data());
            expect_same_bits(want_ids, got_ids, "dot_ids");
            core.euclidean_ids(width, q.data(), r.data(), stride, ids.data(), 6, length, want_ids.data());
            ext.euclidean_ids(width, q.data(), r.data(), stride, ids.data(), 6, length, got_ids.data());
            expect_same_bits(want_ids, got_ids, "euclidean_ids");
        }
    }
    for (const int32_t d : {2, 4, 8, 16}) {
        SCOPED_TRACE("sub-vector length " + std::to_string(d));
        constexpr int32_t kM = 6, kK = 256;
        std::mt19937 rng(static_cast<uint32_t>(2000 + d));
        const std::vector<float> books = random_floats(static_cast<size_t>(kM * kK * d), rng);
        const std::vector<float> query = random_floats(static_cast<size_t>(kM * d), rng);
        std::vector<const float*> book_of(kM);
        // The books lie one after another in a single buffer, each with 256 centroids of d floats:
        // for d = 8, book 2 starts at float 2 * 256 * 8 = 4096.
        for (int32_t m = 0; m < kM; ++m) book_of[static_cast<size_t>(m)] = books.data() + m * kK * d;
        std::vector<float> want(kM * kK), got(kM * kK), want_best(kM), got_best(kM);
        // The Euclidean table comes second, so it is what want holds after the loop and what
        // assemble_many and decoded_cosine_many read below.
        for (const bool dot : {true, false}) {
            const auto table_core = dot ? core.dot_table : core.euclidean_table;
            const auto table_ext = dot ? ext.dot_table : ext.euclidean_table;
            table_core(book_of.data(), kM, d, kK, query.data(), want.data(), want_best.data());
            table_ext(book_of.data(), kM, d, kK, query.data(), got.data(), got_best.data());
            expect_same_bits(want, got, "table");
            expect_same_bits(want_best, got_best, "best");
            // The best output is optional: with nullptr the table must still equal the core one.
            table_ext(book_of.data(), kM, d, kK, query.data(), got.data(), nullptr);
            expect_same_bits(want, got, "table without best");
        }
        constexpr int64_t kBlocks = 3, kStride = kM + 1;
        std::uniform_int_distribution<int> byte(0, 255);
        // 96 codes of 7 bytes, 672 in all. The same buffer is read in two layouts: as 96 rows of 6
        // code bytes and a spare one by the float kernels, and as 3 blocks of 224 bytes by the
        // bulk kernels.
        std::vector<uint8_t> codes(static_cast<size_t>(kBlocks * 32 * kStride));
        // Every byte value is a valid centroid index because kK is 256.
        for (uint8_t& c : codes) c = static_cast<uint8_t>(byte(rng));
        std::vector<float> magnitudes = random_floats(static_cast<size_t>(kM * kK), rng);
        // The absolute value keeps the sum of a code's magnitudes from being negative.
        for (float& x : magnitudes) x = std::fabs(x);
        std::vector<float> want_scores(kBlocks * 32), got_scores(kBlocks * 32);
        core.assemble_many(want.data(), kK, codes.data(), kStride, kBlocks * 32, kM, want_scores.data());
        ext.assemble_many(want.data(), kK, codes.data(), kStride, kBlocks * 32, kM, got_scores.data());
        expect_same_bits(want_scores, got_scores, "assemble_many");
        core.decoded_cosine_many(codes.data(), kStride, kBlocks * 32, kM, kK, want.data(), magnitudes.data(), 2.5f,
                                 want_scores.data());
        ext.decoded_cosine_many(codes.data(), kStride, kBlocks * 32, kM, kK, want.data(), magnitudes.data(), 2.5f,
                                got_scores.data());
        expect_same_bits(want_scores, got_scores, "decoded_cosine_many");
        std::vector<uint16_t> quantized(kM * kK), quantized_magnitudes(kM * kK);
        // Caps the entries so that a sum over all kM of them fits 16 bits: 65535 / 6 = 10922, and
        // 6 * 10922 = 65532.
        std::uniform_int_distribution<int> entry(0, 65535 / kM);
        for (uint16_t& e : quantized) e = static_cast<uint16_t>(entry(rng));
        for (uint16_t& e : quantized_magnitudes) e = static_cast<uint16_t>(entry(rng));
        const int64_t block_stride = 32 * kStride;  // a gap after each block's kM x 32 code bytes
        core.bulk_dot_many(codes.data(), block_stride, kBlocks, kM, quantized.data(), want_scores.data(), -0.01f, 3.0f);
        ext.bulk_dot_many(codes.data(), block_stride, kBlocks, kM, quantized.data(), got_scores.data(), -0.01f, 3.0f);
        expect_same_bits(want_scores, got_scores, "bulk_dot_many");
        core.bulk_euclidean_many(codes.data(), block_stride, kBlocks, kM, quantized.data(), want_scores.data(), 0.01f,
                                 0.5f);
        ext.bulk_euclidean_many(codes.data(), block_stride, kBlocks, kM, quantized.data(), got_scores.data(), 0.01f,
                                0.5f);
        expect_same_bits(want_scores, got_scores, "bulk_euclidean_many");
        // The cosine takes a second quantized table for the magnitudes, read with the same codes.
        core.bulk_cosine_many(codes.data(), block_stride, kBlocks, kM, quantized.data(), quantized_magnitudes.data(),
                              want_scores.data(), -0.01f, 3.0f, 0.02f, 1.0f, 2.5f);
        ext.bulk_cosine_many(codes.data(), block_stride, kBlocks, kM, quantized.data(), quantized_magnitudes.data(),
                             got_scores.data(), -0.01f, 3.0f, 0.02f, 1.0f, 2.5f);
        expect_same_bits(want_scores, got_scores, "bulk_cosine_many");
    }
}

// The scan in id order keeps exactly what one push per candidate keeps: ties (the smaller id wins),
// NaN keys (last, displaced by any number), infinities, and k of 0, 1 and more than the candidates.
TEST(TopKInIdOrder, KeepsWhatEveryPushKeeps) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pick(0, 9);
    // With 200 keys, k = 300 never fills up and k = 0 must keep nothing.
    for (const size_t k : {size_t{0}, size_t{1}, size_t{10}, size_t{300}}) {
        for (int round = 0; round < 20; ++round) {
            // Few distinct values so that ties are common; NaN runs at the start fill the top-k first.
            std::vector<float> keys(200);
            for (size_t i = 0; i < keys.size(); ++i) {
                const int v = pick(rng);
                // The conditional binds looser than ||, so a key is NaN in the first 20 places of
                // even rounds or when v is 0. 1 and 2 give the infinities, and 3 to 9 fold to the
                // values 0 to 3 through v % 4.
                keys[i] = (round % 2 == 0 && i < 20) || v == 0 ? nan : v == 1 ? inf : v == 2 ? -inf : float(v % 4);
            }
            TopK each(k), scanned(k);
            for (size_t i = 0; i < keys.size(); ++i) each.push(keys[i], static_cast<int32_t>(7 + i));
            // The callback gets positions from 0 while the ids start at 7, as in the pushes above.
            // Mixing up position and id would shift every result by 7.
            scanned.push_in_id_order(keys.size(), 7, [&](size_t j) { return keys[j]; });
            const CandidateList want = each.sorted(), got = scanned.sorted();
            ASSERT_EQ(want.size(), got.size()) << "k " << k;
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_EQ(want[i].second, got[i].second) << "k " << k << " round " << round << " rank " << i;
                // Bits are compared because a kept NaN key would not equal itself.
                ASSERT_EQ(ostrel_test::bits(want[i].first), ostrel_test::bits(got[i].first));
            }
        }
    }
}

// The tiled exact search gives, through either library and on any thread count, the keys that one
// core call per pair gives (ids and key bits), with the cosine's magnitudes from dot_product_f32.
class ExactMany : public ::testing::TestWithParam<Metric> {};

TEST_P(ExactMany, MatchesOneCoreCallPerPair) {
    const Metric metric = GetParam();
    // The reference and the search use the same width, since another width may sum in another
    // order and give other bits.
    const int32_t width = ostrel_test::cpu_has_avx512() ? 512 : 256;
    // 1,100 rows: two full tiles and a partial one; 70 queries: a full block and a partial one.
    const GeneratedSet set = generate_mixture(1100, 70, 40, 7);
    const int32_t dim = set.base.dim;
    // The reference key, where smaller is better: similarities are negated, so a dot product of 5
    // becomes -5 and ranks ahead of -3.
    auto core_key = [&](const float* q, const float* x) {
        if (metric == Metric::l2) return euclidean_f32(width, q, 0, x, 0, dim);
        const float dot = dot_product_f32(width, q, 0, x, 0, dim);
        if (metric == Metric::dot) return -dot;
        // One square root of the product of both squared magnitudes. Taking two roots instead
        // would round differently and break the bit comparison.
        return -dot / std::sqrt(dot_product_f32(width, q, 0, q, 0, dim) * dot_product_f32(width, x, 0, x, 0, dim));
    };
    // The core library is tested in every build, the ext one only where it exists.
    std::vector<Library> libraries = {Library::core};
    if (ext_available()) libraries.push_back(Library::ext);
    for (const Library library : libraries)
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(std::string(library_name(library)) + ", " + std::to_string(threads) + " threads");
            const ExactScorer scorer(set.base, metric, width, library);
            Neighbours got;
            std::vector<float> keys;
            exact_search(scorer, set.queries, 10, threads, &got, true, "tiled", &keys);
            // The generated vectors are finite, so the scorer must not have raised its flag.
            EXPECT_FALSE(scorer.saw_non_finite());
            for (size_t q = 0; q < static_cast<size_t>(set.queries.rows); ++q) {
                // Rebuilds the expected top 10 by pushing every base row in id order, without
                // tiles or threads.
                TopK want(10);
                for (int32_t id = 0; id < set.base.rows; ++id)
                    want.push(core_key(set.queries.row(q), set.base.row(static_cast<size_t>(id))), id);
                const CandidateList best = want.sorted();
                for (size_t r = 0; r < 10; ++r) {
                    // Results are flat, 10 per query: rank 4 of query 3 is at index 34, in the ids
                    // as in the keys.
                    ASSERT_EQ(got.ids[q * 10 + r], best[r].second) << "query " << q << " rank " << r;
                    ASSERT_EQ(ostrel_test::bits(keys[q * 10 + r]), ostrel_test::bits(best[r].first))
                        << "query " << q << " rank " << r;
                }
            }
        }
}

// Runs the test once per metric, with the metric's name as the suffix.
INSTANTIATE_TEST_SUITE_P(Metrics, ExactMany, ::testing::Values(Metric::l2, Metric::dot, Metric::cosine),
                         [](const ::testing::TestParamInfo<Metric>& info) { return std::string(metric_name(info.param)); });

}  // namespace
