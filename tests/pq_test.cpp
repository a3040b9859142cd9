// PQ table builders, code assembly and the decoded cosine against the exact-order models, bit for bit.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ostrel_simd.h"
#include "reference/pq_families.h"
#include "support/test_support.h"

namespace {

using ostrel_test::bits;
using ostrel_test::FloatSource;
using ostrel_test::from_bits;
using ostrel_test::same_float;

// ---- Partial-sum builders --------------------------------------------------------------------------

using Builder = ostrel_ref::PartialSumsBuilder;

// A value no builder produces from these inputs, distinct per position.
float sentinel(size_t k) { return from_bits(0x5eed0000u + static_cast<uint32_t>(k)); }

// Has no state of its own: the parameter carries the library function, its model, the matching
// dispatcher and whether a best value is kept.
class PqBuilders : public ::testing::TestWithParam<Builder> {};

// Every sub-vector length from -2 to 40 (every dispatch class), cluster counts from -1 to 256, rows 0..2
// of a three-row table, query offsets zero, odd and negative. The row equals the model and direct
// dispatcher calls; every other table element and best_partials element keeps its sentinel.
TEST_P(PqBuilders, RowMatchesModelAndDirectCallsAndNothingElseChanges) {
    OSTREL_SKIP_WITHOUT_AVX512();
    const Builder& b = GetParam();
    // Eight sentinels stand before and after both the table and the best values, so a write that
    // runs past either end is seen as a changed sentinel and not as a crash or a silent pass.
    constexpr size_t kPad = 8;
    // A builder without a best value is still handed the buffer through the common call signature,
    // and then all of it must stay untouched.
    const bool has_best = b.kind != ostrel_ref::Best::kNone;
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        FloatSource source(seed, seed == 2);
        for (int32_t length = -2; length <= 40; ++length) {
            for (int32_t clusters : {-1, 0, 1, 2, 3, 16, 17, 100, 256}) {
                // The lower bound of 1 keeps the codebook non-empty when the cluster count or
                // length is zero or negative.
                const size_t floats = static_cast<size_t>(std::max(clusters, 1) * std::max(length, 1));
                const std::vector<float> codebook = source.vector(floats);
                const std::vector<float> query_buf = source.vector(static_cast<size_t>(std::max(length, 0)) + 16);
                // Mixes the three offsets over the grid: length 5 with 16 clusters gives 0, length
                // 5 with 17 gives 3, and length 4 with 16 gives -5.
                const int32_t query_offset = (length + clusters) % 3 == 0 ? 0 : (length % 2 ? 3 : -5);
                // Shifting the base pointer back by the offset cancels it: offset 3 passes element
                // 5 and offset -5 passes element 13, and both reach element 8. The 16 spare floats
                // leave 8 on either side of the sub-vector.
                const float* query = query_buf.data() + 8 - query_offset;  // the sub-vector starts at element 8
                // Adding 2 makes the smallest length 0, so the unsigned cast and the remainder
                // stay in range. Seed 1 with length 5 gives 8 % 3 = 2, the last row.
                const int32_t subspace = static_cast<int32_t>((seed + static_cast<uint32_t>(length + 2)) % 3);
                // A cluster count of zero or less leaves a table of 16 padding elements, all of
                // which must survive.
                const size_t table_size = 3 * static_cast<size_t>(std::max(clusters, 0)) + 2 * kPad;
                std::vector<float> got(table_size), want(table_size), best_got(3 + 2 * kPad), best_want(3 + 2 * kPad);
                // Both buffers start with the same sentinels, so comparing them in full checks the
                // written row and the untouched rest in one pass. Best values start at 1000, above
                // the largest table index of 3 * 256 + 15 = 783, so the two ranges never share a
                // pattern.
                for (size_t k = 0; k < table_size; ++k) got[k] = want[k] = sentinel(k);
                for (size_t k = 0; k < best_got.size(); ++k) best_got[k] = best_want[k] = sentinel(1000 + k);
                b.call(codebook.data(), subspace, length, clusters, query, query_offset, got.data() + kPad,
                       best_got.data() + kPad);
                b.reference(codebook.data(), subspace, length, clusters, query, query_offset, want.data() + kPad,
                            best_want.data() + kPad);
                SCOPED_TRACE(::testing::Message() << "seed " << seed << " length " << length << " clusters "
                                                  << clusters << " subspace " << subspace);
                for (size_t k = 0; k < table_size; ++k) ASSERT_TRUE(same_float(want[k], got[k])) << "table element " << k;
                for (size_t k = 0; k < best_got.size(); ++k) {
                    // Only the entry at the subspace's own index may change, and only for builders
                    // that keep a best value.
                    if (!has_best || k != kPad + static_cast<size_t>(subspace))
                        ASSERT_EQ(bits(sentinel(1000 + k)), bits(best_got[k])) << "best_partials element " << k;
                    else
                        ASSERT_TRUE(same_float(best_want[k], best_got[k])) << "best value";
                }
                // The row starts at subspace * clusters, for example 32 elements in for subspace 2
                // with 16 clusters. A negative count is taken as 0, and the loop below then does
                // not run.
                const float* row = got.data() + kPad + static_cast<size_t>(subspace * std::max(clusters, 0));
                // A second check that does not rest on the model: each entry must have the very
                // bits that a separate dispatcher call with width 512 returns for that centroid.
                for (int32_t c = 0; c < clusters; ++c)
                    ASSERT_EQ(bits(b.dispatcher(512, codebook.data(), c * length, query, query_offset, length)),
                              bits(row[c]))
                        << "centroid " << c;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllBuilders, PqBuilders, ::testing::ValuesIn(ostrel_ref::kPartialSumsBuilders),
                         [](const ::testing::TestParamInfo<Builder>& info) { return std::string(info.param.name); });

// Best values: NaN never wins, the first of equal entries (+0.0 == -0.0) stays, empty rows give the
// starting infinity. Dot entries of -0.0 come from the two-element kernel: (1, 1) . (-0, -0) = -0 + -0.
TEST(PqBestValues, OrderedComparisonExamples) {
    OSTREL_SKIP_WITHOUT_AVX512();
    const float nan = NAN, inf = INFINITY;
    struct Case {
        const char* name;
        bool dot;
        int32_t length, clusters;
        std::vector<float> codebook, query, want_row;
        float want_best;
    };
    // Squared distances to the query 1 are (2 - 1)^2 = 1 and (5 - 1)^2 = 16. For the signed zeros,
    // (-1, 1) . (-0, -0) = +0 + -0 = +0, while (1, 1) gives -0, so swapping the centroids swaps
    // which zero comes first. For lengths of zero or less the inputs are NaN, and entries of +0.0
    // show that they were not used.
    const Case cases[] = {
        {"dot: NaN, 2, 5 gives 5", true, 1, 3, {nan, 2, 5}, {1}, {nan, 2, 5}, 5},
        {"squared distance: NaN, 1, 16 gives 1", false, 1, 3, {nan, 2, 5}, {1}, {nan, 1, 16}, 1},
        {"dot: all NaN leaves -inf", true, 1, 2, {nan, nan}, {1}, {nan, nan}, -inf},
        {"squared distance: all NaN leaves +inf", false, 1, 2, {nan, nan}, {1}, {nan, nan}, inf},
        {"dot: one NaN centroid leaves -inf", true, 3, 1, {1, nan, 1}, {1, 1, 1}, {nan}, -inf},
        {"dot: one centroid is the best", true, 3, 1, {1, 2, 3}, {1, 1, 1}, {6}, 6},
        {"dot: -0 then +0 keeps -0", true, 2, 2, {1, 1, -1, 1}, {-0.0f, -0.0f}, {-0.0f, 0.0f}, -0.0f},
        {"dot: +0 then -0 keeps +0", true, 2, 2, {-1, 1, 1, 1}, {-0.0f, -0.0f}, {0.0f, -0.0f}, 0.0f},
        {"dot: cluster count 0 gives -inf", true, 2, 0, {}, {1, 1}, {}, -inf},
        {"squared distance: cluster count -4 gives +inf", false, 2, -4, {}, {1, 1}, {}, inf},
        {"dot: length 0 gives +0 entries", true, 0, 3, {nan}, {nan}, {0, 0, 0}, 0.0f},
        {"squared distance: length -1 gives +0 entries", false, -1, 2, {nan}, {nan}, {0, 0}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t subspace = 1;
        // The expected row sets the size, so it is 0 for the cases with a cluster count of 0 or
        // -4, and the table then has just its four padding elements.
        const size_t row_size = c.want_row.size();
        // Two padding elements, an untouched row 0, the target row 1, then two more. With three
        // clusters that is 10 elements with the result in 5 to 7. The middle of the three best
        // values belongs to subspace 1.
        std::vector<float> table(2 * row_size + 4, sentinel(0)), best(3, sentinel(1));
        const auto fn = c.dot ? calculate_partial_sums_best_dot_f32_512 : calculate_partial_sums_best_euclidean_f32_512;
        fn(c.codebook.data(), subspace, c.length, c.clusters, c.query.data(), 0, table.data() + 2, best.data());
        // Rows may hold NaN and go through same_float.
        for (size_t k = 0; k < row_size; ++k) EXPECT_TRUE(same_float(c.want_row[k], table[2 + row_size + k])) << k;
        // The best value is never NaN in these cases, so its bits are compared directly, which
        // also tells -0.0 from +0.0.
        EXPECT_EQ(bits(c.want_best), bits(best[1])) << std::hexfloat << c.want_best << " vs " << best[1];
        EXPECT_EQ(bits(sentinel(1)), bits(best[0]));
        EXPECT_EQ(bits(sentinel(1)), bits(best[2]));
        // Whatever lies outside row 1 must keep its sentinel, row 0 included, which catches a
        // builder that ignores the subspace index.
        for (size_t k = 0; k < table.size(); ++k) {
            if (k < 2 + row_size || k >= 2 + 2 * row_size) {
                EXPECT_EQ(bits(sentinel(0)), bits(table[k])) << k;
            }
        }
    }
}

// ---- Code assembly and decoded cosine ------------------------------------------------------------

// Codes with 0, 255 and codes >= 128 at a high rate.
std::vector<uint8_t> random_codes(FloatSource& source, size_t n) {
    std::vector<uint8_t> codes(n);
    for (uint8_t& c : codes) {
        // Three of the eight outcomes are reserved for the edge values and the upper half. Codes
        // from 128 up matter because reading them as signed bytes would turn them into negative
        // columns.
        switch (source.uniform(8)) {
            case 0: c = 0; break;
            case 1: c = 255; break;
            case 2: c = static_cast<uint8_t>(128 + source.uniform(128)); break;
            default: c = static_cast<uint8_t>(source.uniform(256));
        }
    }
    return codes;
}

// Subspace counts -2..100 (every block/tail split), cluster counts 0..256, codes offsets zero, odd and
// negative. Tables are large enough for any code, so codes >= cluster_count (reaching into the next row)
// are exercised too.
TEST(PqAssembly, MatchesModelOverCountsCodesAndOffsets) {
    OSTREL_SKIP_WITHOUT_AVX512();
    constexpr int32_t kMaxSubspaces = 100, kPad = 32;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        FloatSource source(seed, seed % 2 == 0);
        // 32 spare codes on each side of the 100 leave room for the shift by seed below.
        const std::vector<uint8_t> code_buf = random_codes(source, kMaxSubspaces + 2 * kPad);
        for (int32_t clusters : {0, 1, 2, 4, 16, 17, 100, 200, 256}) {
            // The largest index is 99 * clusters + 255, one row plus a full code range below the
            // end. With 0 clusters every subspace reads from the same 256 elements.
            const size_t table_size = static_cast<size_t>(kMaxSubspaces * clusters + 256);
            const std::vector<float> sums = source.vector(table_size), magnitudes = source.vector(table_size);
            // Only the query's factor is made non-negative; the table of magnitudes is used as
            // generated.
            const float query_magnitude_squared = std::fabs(source.next());
            for (int32_t n = -2; n <= kMaxSubspaces; ++n) {
                for (int32_t offset : {0, 1, 7, -3, -16}) {
                    // The offset cancels out, so the first code read is element 32 + seed for all
                    // five offsets. A result that changes with the offset therefore means it was
                    // applied wrongly. Seeds 1 to 4 alternate between odd and even elements.
                    const uint8_t* codes = code_buf.data() + kPad - offset + seed;  // codes at odd and even addresses
                    const ostrel_ref::AssemblyFunction::Args args{sums.data(), magnitudes.data(),
                                                                  query_magnitude_squared, clusters, codes, offset, n};
                    // One argument set serves the library function and its model, so both work on
                    // the same pointers, counts and offset.
                    for (const ostrel_ref::AssemblyFunction* f : ostrel_ref::kAssemblyFunctions)
                        ASSERT_TRUE(same_float(f->reference(args), f->call(args)))
                            << f->name << ", seed " << seed << " clusters " << clusters << " subspaces " << n
                            << " codes_offset " << offset;
                }
            }
        }
    }
}

// The model against the plain formula on integer-valued entries, where every order agrees.
TEST(PqAssembly, ModelAgreesWithPlainSumOnIntegers) {
    // Only the model is called here, so the test needs no AVX-512 and has no skip.
    FloatSource source(5);
    const std::vector<uint8_t> codes = random_codes(source, 60);
    // The last index is at most 59 * 7 + 255 = 668, within the 676 elements.
    std::vector<float> table(60 * 7 + 256);
    // Entries run from -5 to 5, so 60 of them sum to at most 300 in size and each partial sum is
    // exact in float. The cast to int comes before the subtraction because size_t would wrap below
    // zero.
    for (size_t k = 0; k < table.size(); ++k) table[k] = static_cast<float>(static_cast<int>(k % 11) - 5);
    // The counts fall on both sides of the 16-element block: none, tail only, one full block, and
    // blocks with a tail.
    for (int32_t n : {0, 1, 15, 16, 17, 33, 60}) {
        double sum = 0;
        for (int32_t m = 0; m < n; ++m) sum += table[static_cast<size_t>(m * 7 + codes[static_cast<size_t>(m)])];
        EXPECT_EQ(sum, ostrel_ref::assemble_and_sum(table.data(), 7, codes.data(), 0, n)) << n;
    }
}

// Entries that tell the reduction order, the tail order and the index layout apart.
TEST(PqAssembly, OrderAndLayoutExamples) {
    OSTREL_SKIP_WITHOUT_AVX512();
    // From 2^24 upwards neighbouring floats are 2 apart, so adding a single 1 to it is a tie that
    // rounds back to 2^24. That makes the order of additions visible in the result.
    const float two24 = 16777216.0f;
    struct Case {
        const char* name;
        int32_t clusters;
        std::vector<uint8_t> codes;
        std::vector<float> table;
        float want;
    };
    // Elements 0 and 8 meet in the first halving step as 1 + 1 = 2, which 2^24 can absorb exactly.
    // Adding from left to right would lose both ones and give 2^24.
    std::vector<float> tree(16, 0.0f);
    tree[0] = tree[8] = 1.0f;
    tree[1] = two24;
    // In the block, 2^24 loses the first 1 it meets, and the steps that follow add 2, 4 and 8,
    // giving 2^24 + 14. The seventeenth element then makes a tie between + 14 and + 16, which
    // rounds to the even one, + 16.
    std::vector<float> tail(17, 1.0f);
    tail[0] = two24;
    // Each element is a different power of two, so the sum shows exactly which ones were selected:
    // 0 * 4 + 3, 1 * 4 + 0 and 2 * 4 + 2.
    std::vector<float> powers(12);
    for (int k = 0; k < 12; ++k) powers[static_cast<size_t>(k)] = std::ldexp(1.0f, k);
    // Even positions hold 200 and odd ones 255, so 17 codes contain nine and eight of them. The
    // last 200 falls in the tail.
    std::vector<uint8_t> unsigned_codes(17);
    for (size_t m = 0; m < unsigned_codes.size(); ++m) unsigned_codes[m] = m % 2 ? 255 : 200;
    // Each entry equals its own column number, so the expected sum is just the sum of the codes,
    // 1,800 + 2,040 = 3,840.
    std::vector<float> columns(17 * 256);
    for (size_t k = 0; k < columns.size(); ++k) columns[k] = static_cast<float>(k % 256);
    // In the last case the total starts from +0.0, and +0.0 + -0.0 is +0.0, so the sign of the
    // entry is lost.
    const Case cases[] = {
        {"halving tree: 1 + 1 meet before 2^24", 1, std::vector<uint8_t>(16, 0), tree, two24 + 2},
        {"tail after the reduction: 2^24 + 14, then + 1 rounds to 2^24 + 16", 1, std::vector<uint8_t>(17, 0), tail,
         two24 + 16},
        {"index layout: codes 3, 0, 2 with 4 clusters select elements 3, 4, 10", 4, {3, 0, 2}, powers,
         8.0f + 16.0f + 1024.0f},
        {"codes are unsigned: 200 and 255 select columns 200 and 255, in the block and the tail", 256, unsigned_codes,
         columns, 9 * 200.0f + 8 * 255.0f},
        {"a single -0.0 entry gives +0.0", 1, {0}, {-0.0f}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t n = static_cast<int32_t>(c.codes.size());
        EXPECT_EQ(bits(c.want), bits(assemble_and_sum_f32_512(c.table.data(), c.clusters, c.codes.data(), 0, n)))
            << std::hexfloat << c.want;
        // The model is held to the same hand-computed values, which pins down the reference the
        // random tests rely on.
        EXPECT_EQ(bits(c.want), bits(ostrel_ref::assemble_and_sum(c.table.data(), c.clusters, c.codes.data(), 0, n)));
    }
}

// Codes placed against PROT_NONE pages: reading one code byte before the first or after the last
// faults. For subspace counts <= 0 the codes and the tables point into a guard page.
TEST(PqAssembly, ReadsExactlySubspaceCountCodes) {
    OSTREL_SKIP_WITHOUT_AVX512();
    ostrel_test::GuardedRegion codes_region(4096), table_region(4096);
    FloatSource source(11);
    const std::vector<uint8_t> values = random_codes(source, 128);
    const int32_t clusters = 3;
    const std::vector<float> sums = source.vector(100 * clusters + 256), magnitudes = source.vector(100 * clusters + 256);
    for (int32_t n = -2; n <= 100; ++n) {
        SCOPED_TRACE(::testing::Message() << "subspaces " << n);
        const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
        // With no subspace there is nothing to read, so the tables may point at the guard page: a
        // single load, even one whose result is thrown away, would fault.
        const float* s = n > 0 ? sums.data() : reinterpret_cast<const float*>(table_region.end());
        const float* q = n > 0 ? magnitudes.data() : reinterpret_cast<const float*>(table_region.end());
        // The last code sits on the last readable byte. With a count of 0 the pointer is the guard
        // page itself.
        const uint8_t* at_end = codes_region.place_at_end(values.data(), count);
        const float want = ostrel_ref::assemble_and_sum(sums.data(), clusters, values.data(), 0, n);
        const float want_cosine = ostrel_ref::decoded_cosine(values.data(), 0, n, clusters, sums.data(), magnitudes.data(), 4.0f);
        EXPECT_TRUE(same_float(want, assemble_and_sum_f32_512(s, clusters, at_end, 0, n)));
        // Base and offset name the same first code as the call above, so the offset must be
        // applied before anything is read.
        EXPECT_TRUE(same_float(want, assemble_and_sum_f32_512(s, clusters, at_end - 5, 5, n)));
        EXPECT_TRUE(same_float(want_cosine, pq_decoded_cosine_similarity_f32_512(at_end, 0, n, clusters, s, q, 4.0f)));
        // Uses the same region as at_end, so the calls that read through at_end have to come
        // first.
        const uint8_t* at_begin = codes_region.place_at_begin(values.data(), count);
        // The base lies 9 bytes past the first code and the offset leads back to it; a load that
        // starts any lower hits the page in front.
        EXPECT_TRUE(same_float(want, assemble_and_sum_f32_512(s, clusters, at_begin + 9, -9, n)));
        EXPECT_TRUE(same_float(want_cosine, pq_decoded_cosine_similarity_f32_512(at_begin + 9, -9, n, clusters, s, q, 4.0f)));
    }
}

// S / sqrtf(qms * Q) with no guard: the domain error of a negative product, and the infinities and NaN
// of zero, -0.0 and infinite roots. One subspace, cluster_count 2, code 1 unless stated.
TEST(PqDecodedCosine, ValuesAndDomainError) {
    OSTREL_SKIP_WITHOUT_AVX512();
    const float inf = INFINITY, nan = NAN;
    struct Case {
        const char* name;
        int32_t subspaces;
        float s, q, query_magnitude_squared, want;
        bool domain_error;
    };
    // In the negative case -1 * 4 = -4 has no real root, which sets EDOM. With -1 subspaces both
    // sums are 0, the product is -1 * 0 = -0.0, whose root is -0.0 without an error, and 0 / -0.0
    // is NaN.
    const Case cases[] = {
        {"3 / sqrt(9 * 4) = 0.5", 1, 3.0f, 4.0f, 9.0f, 0.5f, false},
        {"negative product: NaN and EDOM", 1, 3.0f, 4.0f, -1.0f, nan, true},
        {"zero query magnitude, positive S: +inf", 1, 3.0f, 4.0f, 0.0f, inf, false},
        {"zero query magnitude, negative S: -inf", 1, -3.0f, 4.0f, 0.0f, -inf, false},
        {"-0.0 query magnitude, positive Q: root -0.0, positive S gives -inf", 1, 3.0f, 4.0f, -0.0f, -inf, false},
        {"zero product and zero S: NaN", 1, 0.0f, 0.0f, 9.0f, nan, false},
        {"infinite root, finite S: 0", 1, 3.0f, 4.0f, inf, 0.0f, false},
        {"no subspace: 0 / 0 is NaN", 0, 3.0f, 4.0f, 9.0f, nan, false},
        {"no subspace, negative magnitude: -0.0 root, NaN without a domain error", -1, 3.0f, 4.0f, -1.0f, nan, false},
    };
    // One code is enough, as the cases use at most one subspace.
    const uint8_t code = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Code 1 selects the second element. The first holds other values, so reading the wrong
        // column would give a different quotient.
        const float sums[2] = {0.5f, c.s}, magnitudes[2] = {1.0f, c.q};
        // Library functions set errno on failure but do not clear it on success, so a value left
        // by an earlier case would look like a domain error.
        errno = 0;
        const float got = pq_decoded_cosine_similarity_f32_512(&code, 0, c.subspaces, 2, sums, magnitudes,
                                                               c.query_magnitude_squared);
        // Saved before the checks, because the calls they make may change errno.
        const int error = errno;
        EXPECT_TRUE(same_float(c.want, got));
        EXPECT_EQ(c.domain_error ? EDOM : 0, error);
    }
}

}  // namespace
