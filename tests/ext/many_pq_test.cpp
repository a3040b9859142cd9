// The many-per-call PQ functions on the path in use against the single ext calls, bit for bit: code
// assembly and decoded cosine over many code arrays, whole partial-sum tables, bulk scoring of many
// code blocks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "many_support.h"

namespace {

using namespace ostrel_ext_test;

// Each code is drawn below clusters, so it indexes inside its subspace's table row. Clamping
// clusters to 1 keeps uniform's modulo away from zero, and with at most 256 clusters the largest
// code, 255, still fits the byte.
std::vector<uint8_t> random_codes(PayloadSource& source, size_t n, int32_t clusters) {
    std::vector<uint8_t> codes(n);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(source.uniform(static_cast<uint32_t>(std::max(clusters, 1))));
    return codes;
}

// Both assembly functions over `count` code arrays at `code_stride` bytes, sentinel past the last.
void expect_assembly_matches(const float* table, const float* magnitudes, int32_t clusters, const uint8_t* codes,
                             int64_t code_stride, int64_t count, int32_t subspaces, float query_magnitude_squared) {
    // One slot more than the calls may write. A negative count is clamped first, so count -1 gives
    // a single slot, the loop below does not run and that slot has to keep its sentinel.
    const size_t slots = static_cast<size_t>(std::max<int64_t>(count, 0)) + 1;
    std::vector<float> sums(slots, kSentinel), cosines(slots, kSentinel);
    ostrel_assemble_and_sum_f32_512_many(table, clusters, codes, code_stride, count, subspaces, sums.data());
    ostrel_pq_decoded_cosine_similarity_f32_512_many(codes, code_stride, count, subspaces, clusters, table, magnitudes,
                                                     query_magnitude_squared, cosines.data());
    for (int64_t k = 0; k < count; ++k) {
        // The single calls find their code array by an int32_t offset into the shared buffer, not
        // by a moved pointer. The largest offset the random test can make is 69 * 203 = 14007, so
        // the narrowing loses nothing there.
        const int32_t offset = static_cast<int32_t>(k * code_stride);
        // Gathered afresh for each code array from just the entries its codes select: a NaN
        // elsewhere in the table must not loosen this comparison. The cosine also reads the
        // magnitudes, so it has its own, wider set.
        PayloadMeeting entries, both;
        for (int32_t m = 0; m < subspaces; ++m) {
            // Row m of the table starts at m * clusters and the code picks the column: with 256
            // clusters, m = 2 and code 5 give 517. Widening m first does the product in 64 bits.
            const int64_t index = static_cast<int64_t>(m) * clusters + codes[offset + m];
            entries.add(table[index]);
            both.add(table[index]);
            both.add(magnitudes[index]);
        }
        // A failing ASSERT returns from this helper only; a caller that wants to stop as well has
        // to check HasFatalFailure itself.
        ASSERT_TRUE(same_as_single(ostrel_assemble_and_sum_f32_512(table, clusters, codes, offset, subspaces),
                                   sums[static_cast<size_t>(k)], entries))
            << "assemble, code array " << k;
        ASSERT_TRUE(same_as_single(ostrel_pq_decoded_cosine_similarity_f32_512(
                                       codes, offset, subspaces, clusters, table, magnitudes, query_magnitude_squared),
                                   cosines[static_cast<size_t>(k)], both))
            << "cosine, code array " << k;
    }
    // The extra slot sits right after the last output, so a vector store that runs past the
    // remaining code arrays shows up here.
    ASSERT_EQ(bits(kSentinel), bits(sums.back()));
    ASSERT_EQ(bits(kSentinel), bits(cosines.back()));
}

// Random shapes: subspace counts -2..200 (whole blocks, tails, none), cluster counts 1..256, counts
// 0..70 and <= 0, odd code strides, tables with NaN payloads, infinities and signed zeros.
TEST(ManyAssembly, RandomShapesMatchSingleCalls) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        // Even seeds turn specials on. The seed fixes the sequence of draws below, so a failing
        // seed reproduces its shape and data, and adding or reordering a draw changes the ones
        // after it.
        PayloadSource source(seed, seed % 2 == 0);
        const int32_t subspaces = static_cast<int32_t>(source.uniform(203)) - 2;
        // 256 clusters let the codes cover the whole byte range; a random cluster count reaches
        // code 255 only when it happens to be 256 itself.
        const int32_t clusters = seed % 4 == 0 ? 256 : 1 + static_cast<int32_t>(source.uniform(256));
        const int64_t count = seed == 1 ? -1 : static_cast<int64_t>(source.uniform(71));
        // Up to 3 bytes of padding between code arrays. The minimum of 1 keeps the stride positive
        // when subspaces is -2, -1 or 0.
        const int64_t stride = std::max(subspaces, 1) + static_cast<int64_t>(source.uniform(4));
        // At least one row even for subspaces <= 0, so the size cannot go negative and data()
        // points at real floats. The largest table is 200 * 256 = 51200 entries.
        const size_t entries = static_cast<size_t>(std::max(subspaces, 1) * clusters);
        const std::vector<float> table = source.vector(entries);
        std::vector<float> magnitudes = source.vector(entries);
        const std::vector<uint8_t> codes =
            random_codes(source, static_cast<size_t>(std::max<int64_t>(count, 1) * stride), clusters);
        // Every fifth seed passes a negative squared magnitude, which no real vector has; the rest
        // pass 0.5 to 99.5. Both calls get the same value, so what is checked is that they agree
        // on it.
        const float qms = seed % 5 == 0 ? -1.0f : 0.5f + static_cast<float>(source.uniform(100));
        expect_assembly_matches(table.data(), magnitudes.data(), clusters, codes.data(), stride, count, subspaces, qms);
        // The fatal failure happened inside the helper, so without this check the remaining seeds
        // would still run and bury the first mismatch.
        if (HasFatalFailure()) return;
    }
}

// The last code array ends at a guard page: no read past its last code (gathers or scalar loads).
TEST(ManyAssembly, ReadsOnlyTheSlicesOfCodes) {
    // Counts on both sides of multiples of 16, a long whole run (96 = 6 * 16) and a long one with
    // a tail (196 = 12 * 16 + 4).
    for (const int32_t subspaces : {1, 15, 16, 17, 32, 33, 96, 196}) {
        SCOPED_TRACE(::testing::Message() << "subspaces " << subspaces);
        PayloadSource source(static_cast<uint32_t>(subspaces), false);
        constexpr int32_t kClusters = 256;
        constexpr int64_t kCount = 9;
        const std::vector<float> table = source.vector(static_cast<size_t>(subspaces * kClusters));
        const std::vector<float> magnitudes = source.vector(static_cast<size_t>(subspaces * kClusters));
        // The stride passed below equals subspaces, so there is no padding: for 17 subspaces the
        // buffer is exactly 9 * 17 = 153 bytes and its last byte is the last code.
        const std::vector<uint8_t> c = random_codes(source, static_cast<size_t>(kCount * subspaces), kClusters);
        const ostrel_test::GuardedRegion region(c.size());
        const uint8_t* codes = region.place_at_end(c.data(), c.size());
        expect_assembly_matches(table.data(), magnitudes.data(), kClusters, codes, subspaces, kCount, subspaces, 2.0f);
    }
}

// ---- Whole partial-sum tables ------------------------------------------------------------------------

using TableFn = void (*)(const float* const*, int32_t, int32_t, int32_t, const float*, float*, float*);
using BestBuilder = void (*)(const float*, int32_t, int32_t, int32_t, const float*, int32_t, float*, float*);
using Builder = void (*)(const float*, int32_t, int32_t, int32_t, const float*, int32_t, float*);

// Ties a whole-table function to the two per-subspace builders that serve as its oracle. The tests
// receive a pointer to one of these, so the objects below need static storage.
struct TableFamily {
    const char* name;
    TableFn table;
    Builder builder;
    BestBuilder best_builder;
};
const TableFamily kDotTable{"dot", ostrel_partial_sums_dot_table_f32_512, ostrel_calculate_partial_sums_dot_f32_512,
                            ostrel_calculate_partial_sums_best_dot_f32_512};
const TableFamily kL2Table{"l2", ostrel_partial_sums_euclidean_table_f32_512,
                           ostrel_calculate_partial_sums_euclidean_f32_512,
                           ostrel_calculate_partial_sums_best_euclidean_f32_512};

// Every entry and best value of one table against the per-subspace builders (separate codebooks).
void expect_table_matches(const TableFamily& f, PayloadSource& source, int32_t length, int32_t subspaces,
                          int32_t clusters, bool with_best) {
    // A separate vector per subspace gives each codebook its own allocation, so a table function
    // that took them for one contiguous block would read the wrong floats.
    std::vector<std::vector<float>> books;
    std::vector<const float*> codebooks;
    // The extra float keeps data() a real pointer when clusters is 0.
    for (int32_t m = 0; m < subspaces; ++m)
        books.push_back(source.vector(static_cast<size_t>(clusters * length + 1)));
    for (const auto& book : books) codebooks.push_back(book.data());
    const std::vector<float> query = source.vector(static_cast<size_t>(std::max(subspaces, 1) * length));
    const size_t entries = static_cast<size_t>(subspaces * clusters);
    std::vector<float> want(entries + 1, kSentinel), got(entries + 1, kSentinel);
    // got_best starts as a copy of want_best, with the same size and sentinels. Without best
    // values neither is handed to a call, and their comparison below holds trivially.
    std::vector<float> want_best(static_cast<size_t>(subspaces) + 1, kSentinel), got_best(want_best);
    // The builders fill one row per call: each gets the whole output array plus m, and finds its
    // sub-vector through the query offset m * length.
    for (int32_t m = 0; m < subspaces; ++m) {
        if (with_best)
            f.best_builder(codebooks[static_cast<size_t>(m)], m, length, clusters, query.data(), m * length,
                           want.data(), want_best.data());
        else
            f.builder(codebooks[static_cast<size_t>(m)], m, length, clusters, query.data(), m * length,
                      want.data());
    }
    // One call has to reproduce what the loop above built row by row. It gets no query offsets, so
    // it must step through the query by length itself.
    f.table(codebooks.data(), subspaces, length, clusters, query.data(), got.data(),
            with_best ? got_best.data() : nullptr);
    for (int32_t m = 0; m < subspaces; ++m) {
        PayloadMeeting row;  // a best value is one of the row's entries
        row.add(query.data() + m * length, length);
        row.add(codebooks[static_cast<size_t>(m)], static_cast<int64_t>(clusters) * length);
        for (int32_t c = 0; c < clusters; ++c) {
            // Rows lie back to back: m = 2, clusters = 45 and c = 7 give entry 97.
            const size_t e = static_cast<size_t>(m * clusters + c);
            // An entry depends on one query slice and one centroid, so only these count here; a
            // NaN in centroid 3 leaves the check on centroid 4 exact.
            PayloadMeeting inputs;
            inputs.add(query.data() + m * length, length);
            inputs.add(codebooks[static_cast<size_t>(m)] + c * length, length);
            ASSERT_TRUE(same_as_single(want[e], got[e], inputs)) << "subspace " << m << " centroid " << c;
        }
        ASSERT_TRUE(same_as_single(want_best[static_cast<size_t>(m)], got_best[static_cast<size_t>(m)], row))
            << "best " << m;
    }
    ASSERT_EQ(bits(kSentinel), bits(got.back()));
    ASSERT_EQ(bits(kSentinel), bits(got_best.back()));
}

class ManyTable : public ::testing::TestWithParam<const TableFamily*> {};

// Sub-vector lengths of every dispatch class (1, 2, 3..7, 8..15, 16+), cluster counts 0..300, with and
// without best values, NaN and equal entries; separate codebooks per subspace.
TEST_P(ManyTable, EveryRowAndBestIsTheBuilders) {
    const TableFamily& f = *GetParam();
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        PayloadSource source(seed, seed % 3 == 0);
        const int32_t lengths[] = {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 32, 33};
        // The bound 12 is the number of lengths in the array and has to change with it.
        const int32_t length = lengths[source.uniform(12)];
        const int32_t subspaces = static_cast<int32_t>(source.uniform(13));
        const int32_t clusters = seed == 2 ? 0 : seed % 4 == 0 ? 256 : static_cast<int32_t>(source.uniform(301));
        // Odd seeds ask for best values. The forced shapes, seed 2 and every fourth seed, are even
        // and run without them; the next test pairs 256 clusters with best values.
        expect_table_matches(f, source, length, subspaces, clusters, seed % 2 == 1);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Every sub-vector length 1..17 (the avx512 path groups 16 centroids per lane set for 3..15, each
// length its own transpose): whole groups, a remainder, with and without best values.
TEST_P(ManyTable, EveryShortLengthIsTheBuilders) {
    const TableFamily& f = *GetParam();
    for (int32_t length = 1; length <= 17; ++length) {
        SCOPED_TRACE(::testing::Message() << "length " << length);
        // Specials are on for lengths 3, 6, 9, 12 and 15. The offset 100 keeps these seeds apart
        // from the 1 to 40 used above.
        PayloadSource source(static_cast<uint32_t>(100 + length), length % 3 == 0);
        // 16 is one whole group of centroids, 45 is two groups with 13 left over, 256 is sixteen
        // groups. Only 45 runs without best values.
        for (const int32_t clusters : {16, 45, 256}) {
            expect_table_matches(f, source, length, 3, clusters, clusters != 45);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// The name function replaces the default numeric suffix, giving names that end in /dot and /l2.
// GoogleTest needs them unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tables, ManyTable, ::testing::Values(&kDotTable, &kL2Table),
                         [](const ::testing::TestParamInfo<const TableFamily*>& info) {
                             return std::string(info.param->name);
                         });

// ---- Bulk scoring of many code blocks -----------------------------------------------------------------

struct BulkScale {
    // Bundled so that the wrappers of all three scorers share one signature; the dot and euclidean
    // wrappers read just delta and base.
    float delta, base, magnitude_delta, magnitude_base, query_magnitude_squared;
};

using BulkMany = void (*)(const uint8_t*, int64_t, int64_t, int32_t, const uint16_t*, const uint16_t*, float*,
                          const BulkScale&);
using BulkSingle = void (*)(const uint8_t*, int32_t, const uint16_t*, const uint16_t*, float*, const BulkScale&);

struct BulkFamily {
    const char* name;
    BulkMany many;
    BulkSingle single;
};
// The lambdas capture nothing, which is what lets them convert to the plain function pointers
// above. Where a scorer takes no magnitudes table, its wrapper leaves that parameter unnamed.
const BulkFamily kBulk[] = {
    {"dot",
     [](const uint8_t* c, int64_t stride, int64_t count, int32_t n, const uint16_t* p, const uint16_t*, float* s,
        const BulkScale& d) {
         ostrel_bulk_quantized_shuffle_dot_f32_512_many(c, stride, count, n, p, s, d.delta, d.base);
     },
     [](const uint8_t* c, int32_t n, const uint16_t* p, const uint16_t*, float* s, const BulkScale& d) {
         ostrel_bulk_quantized_shuffle_dot_f32_512(c, n, p, s, d.delta, d.base);
     }},
    {"euclidean",
     [](const uint8_t* c, int64_t stride, int64_t count, int32_t n, const uint16_t* p, const uint16_t*, float* s,
        const BulkScale& d) {
         ostrel_bulk_quantized_shuffle_euclidean_f32_512_many(c, stride, count, n, p, s, d.delta, d.base);
     },
     [](const uint8_t* c, int32_t n, const uint16_t* p, const uint16_t*, float* s, const BulkScale& d) {
         ostrel_bulk_quantized_shuffle_euclidean_f32_512(c, n, p, s, d.delta, d.base);
     }},
    {"cosine",
     [](const uint8_t* c, int64_t stride, int64_t count, int32_t n, const uint16_t* p, const uint16_t* m, float* s,
        const BulkScale& d) {
         ostrel_bulk_quantized_shuffle_cosine_f32_512_many(c, stride, count, n, p, m, s, d.delta, d.base,
                                                           d.magnitude_delta, d.magnitude_base,
                                                           d.query_magnitude_squared);
     },
     [](const uint8_t* c, int32_t n, const uint16_t* p, const uint16_t* m, float* s, const BulkScale& d) {
         ostrel_bulk_quantized_shuffle_cosine_f32_512(c, n, p, m, s, d.delta, d.base, d.magnitude_delta,
                                                      d.magnitude_base, d.query_magnitude_squared);
     }},
};

class ManyBulk : public ::testing::TestWithParam<const BulkFamily*> {};

// Block counts 0..20 and <= 0, subspace counts 0..40, block strides of 32 * m bytes and more (odd),
// tables with entries near 65535 so sums saturate; the last block ends at a guard page.
TEST_P(ManyBulk, EveryBlockIsTheSingleCall) {
    const BulkFamily& f = *GetParam();
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        PayloadSource source(seed, false);
        const int32_t subspaces = static_cast<int32_t>(source.uniform(41));
        const int64_t blocks = seed == 1 ? -1 : static_cast<int64_t>(source.uniform(21));
        // Blocks are tight at 32 bytes per subspace; every third seed adds 0 to 6 bytes, so later
        // blocks can start at odd addresses.
        const int64_t stride = 32 * subspaces + static_cast<int64_t>(seed % 3 == 0 ? source.uniform(7) : 0);
        std::vector<uint16_t> partials(static_cast<size_t>(std::max(subspaces, 1) * 256)), magnitudes(partials.size());
        // With top 65536 the entries are 57344 to 65535, and two of them already exceed 16 bits.
        // With top 4096 they are 3584 to 4095: 16 of them add up to at most 65520 and fit, 19 or
        // more cannot.
        const uint32_t top = seed % 4 == 0 ? 65536u : 4096u;
        for (uint16_t& p : partials) p = static_cast<uint16_t>(top - 1 - source.uniform(top / 8));
        for (uint16_t& m : magnitudes) m = static_cast<uint16_t>(source.uniform(top));
        // The last block gets no stride padding, otherwise the padding and not its last code would
        // touch the guard page. For 3 blocks, 10 subspaces and stride 325 this is 2 * 325 + 320 =
        // 970 bytes.
        const size_t code_bytes = static_cast<size_t>(std::max<int64_t>(blocks - 1, 0) * stride + 32 * subspaces);
        // Zero subspaces need no codes at all, but the region still gets one byte.
        std::vector<uint8_t> c(std::max<size_t>(code_bytes, 1));
        for (uint8_t& b : c) b = static_cast<uint8_t>(source.uniform(256));
        const ostrel_test::GuardedRegion region(c.size());
        const uint8_t* codes = region.place_at_end(c.data(), c.size());
        const BulkScale scale{0.001f * static_cast<float>(1 + seed), -0.5f, 0.002f, 0.25f, seed % 5 == 0 ? 0.0f : 1.5f};
        const size_t outputs = static_cast<size_t>(32 * std::max<int64_t>(blocks, 0));
        // A whole block of 32 spare slots, so scoring one block too many is caught in full. For
        // blocks <= 0 these slots are the entire buffer.
        std::vector<float> got(outputs + 32, kSentinel);
        f.many(codes, stride, blocks, subspaces, partials.data(), magnitudes.data(), got.data(), scale);
        for (int64_t b = 0; b < blocks; ++b) {
            float want[32];
            // Input blocks are stride bytes apart while the scores are packed 32 per block, so the
            // two sides advance by different steps.
            f.single(codes + b * stride, subspaces, partials.data(), magnitudes.data(), want, scale);
            // same_bits passes an empty PayloadMeeting and so makes no allowance for NaNs: should
            // both calls produce one, its bits have to agree too.
            for (int j = 0; j < 32; ++j)
                ASSERT_TRUE(same_bits(want[j], got[static_cast<size_t>(32 * b + j)])) << "block " << b << " lane " << j;
        }
        for (size_t k = outputs; k < got.size(); ++k) ASSERT_EQ(bits(kSentinel), bits(got[k])) << "slot " << k;
    }
}

// The entries are listed by hand, so a family added to kBulk runs only once its pointer is added
// here.
INSTANTIATE_TEST_SUITE_P(Bulk, ManyBulk, ::testing::Values(&kBulk[0], &kBulk[1], &kBulk[2]),
                         [](const ::testing::TestParamInfo<const BulkFamily*>& info) {
                             return std::string(info.param->name);
                         });

}  // namespace
