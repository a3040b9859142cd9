// The many-per-call functions on the path in use against the single ext call that each output names,
// bit for bit (NaN payloads and zero signs included: both run the same path's steps). Through the
// single calls, which the other ext tests hold to the core and the models, they carry the core's bits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "many_support.h"
#include "reference/dense_families.h"

namespace {

using namespace ostrel_ext_test;

// ---- Dense: _many and _ids ---------------------------------------------------------------------------


// One _many call on a sentinel-filled output; every slot is then either the single call's bits
// (i < query_count, j < row_count) or untouched.
struct DenseShape {
    // Handed unchanged to the _many call and to the single call, so both choose their kernel from
    // the same request.
    int32_t preferred_width;
    // Either count may be zero or negative, in which case no output slot may be written.
    int64_t query_count, row_count;
    int32_t length;
    // Strides count floats, not bytes. An out_stride above row_count leaves gap slots after each
    // query's scores, and these are checked as well.
    int64_t query_stride, row_stride, out_stride;
};

void expect_many_matches(const ostrel_ref::DenseFamily& f, const DenseShape& s, const float* queries, const float* rows) {
    // Clamped copies for sizing and checking only; the _many call below still receives the raw,
    // possibly negative counts.
    const int64_t q = std::max<int64_t>(s.query_count, 0), r = std::max<int64_t>(s.row_count, 0);
    // For 5 queries and out_stride 11 this is 55 slots plus one past the end. The minimum of 1
    // leaves two slots to watch when nothing may be written.
    std::vector<float> out(static_cast<size_t>(std::max<int64_t>(q * s.out_stride, 1) + 1), kSentinel);
    f.ext_many(s.preferred_width, queries, s.query_stride, s.query_count, rows, s.row_stride, s.row_count, s.length,
           out.data(), s.out_stride);
    // Walks the buffer slot by slot instead of query by row, so the gaps and the slot past the end
    // are visited too.
    for (int64_t i = 0; i < static_cast<int64_t>(out.size()); ++i) {
        // Splits the flat index back into query and row: with out_stride 11, slot 25 is query 2,
        // row 3. With 9 rows, slots 31 and 32 are that query's gap. out_stride can be 0 when there
        // are no rows, and the minimum of 1 avoids dividing by it.
        const int64_t qi = i / std::max<int64_t>(s.out_stride, 1), j = i % std::max<int64_t>(s.out_stride, 1);
        if (qi < q && j < r) {
            const float want =
                f.ext_dispatch(s.preferred_width, queries + qi * s.query_stride, 0, rows + j * s.row_stride, 0, s.length);
            // Built from this one query and this one row, so NaNs in other rows do not loosen the
            // check. The clamp turns length -1 into an empty range.
            PayloadMeeting inputs;
            inputs.add(queries + qi * s.query_stride, std::max(s.length, 0));
            inputs.add(rows + j * s.row_stride, std::max(s.length, 0));
            ASSERT_TRUE(same_as_single(want, out[static_cast<size_t>(i)], inputs)) << "query " << qi << " row " << j;
        } else {
            ASSERT_EQ(bits(kSentinel), bits(out[static_cast<size_t>(i)])) << "slot " << i << " written";
        }
    }
}

// The name ends up in the test's name, so it has to be unique in the table and hold only letters,
// digits and underscores.
struct DenseCase {
    const char* name;
    int32_t preferred_width;
    int64_t query_count, row_count;
    int32_t length;
};

// Every dispatch class and its block edges, tile remainders (queries and rows not multiples of any
// tile), and counts <= 0.
const DenseCase kDenseCases[] = {
    {"no_queries", 512, 0, 9, 16},
    {"no_rows", 512, 5, 0, 16},
    {"negative_counts", 512, -1, -3, 16},
    {"length_minus1", 512, 5, 9, -1},
    {"length_0", 512, 5, 9, 0},
    {"length_1", 512, 5, 9, 1},
    {"pair", 512, 5, 9, 2},
    {"length_3", 512, 5, 9, 3},
    {"lanes4_whole", 512, 5, 9, 4},
    {"lanes4_tail", 256, 7, 11, 7},
    {"lanes8", 512, 5, 9, 8},
    {"lanes8_tail", 512, 6, 13, 15},
    {"lanes16", 512, 5, 9, 16},
    {"lanes16_tail", 512, 9, 17, 17},
    {"lanes16_31", 512, 3, 10, 31},
    {"preferred256_33", 256, 5, 9, 33},
    {"preferred0_100", 0, 4, 8, 100},
    {"lanes16_300", 512, 13, 21, 300},
    {"dim768", 512, 5, 18, 768},
    {"dim1536", 512, 6, 9, 1536},
    {"dim768_preferred256", 256, 4, 7, 768},
    {"one_query_many_rows", 512, 1, 70, 128},
    // Query tiles (avx512 6, avx2 3) with every remainder count, rows around the 4- and 2-row tiles.
    {"tiles_q11_r10_dim784", 512, 11, 10, 784},
    {"tiles_q13_r9_dim48", 512, 13, 9, 48},
    {"tiles_q8_r7_dim784_preferred256", 256, 8, 7, 784},
    {"tiles_q10_r6_lanes4", 512, 10, 6, 5},
    {"many_queries_one_row", 512, 70, 1, 33},
};

// The parameter is a pair of family and shape, so each shape is a separately named test that can
// be run alone.
class ManyDenseCases : public ::testing::TestWithParam<std::tuple<const ostrel_ref::DenseFamily*, DenseCase>> {};

TEST_P(ManyDenseCases, EveryOutputIsTheSingleCall) {
    const auto& [family, c] = GetParam();
    // The seed comes from the shape, so a case keeps its data when others are added or moved:
    // length 16 with 9 rows gives 16 * 131 + 9 = 2105. A negative sum, as for length -1, wraps to
    // a fixed unsigned value.
    PayloadSource source(static_cast<uint32_t>(c.length * 131 + c.row_count), true);
    // Lengths -1, 0 and 1 still get buffers and strides of a sensible size; only the length passed
    // to the calls stays as listed.
    const int32_t len = std::max(c.length, 2);
    // Odd strides: rows and queries never start on a vector boundary after the first.
    const DenseShape shape{c.preferred_width,
                           c.query_count,
                           c.row_count,
                           c.length,
                           len + 3,
                           len + 1,
                           std::max<int64_t>(c.row_count, 0) + 2};
    // A count of 0 or -1 still allocates one vector, so the call gets a real pointer along with
    // the empty count.
    const std::vector<float> queries =
        source.vector(static_cast<size_t>(std::max<int64_t>(c.query_count, 1) * (len + 3)));
    const std::vector<float> rows = source.vector(static_cast<size_t>(std::max<int64_t>(c.row_count, 1) * (len + 1)));
    expect_many_matches(*family, shape, queries.data(), rows.data());
}

std::string dense_case_name(const ::testing::TestParamInfo<ManyDenseCases::ParamType>& info) {
    return std::string(std::get<0>(info.param)->short_name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Dense, ManyDenseCases,
                         ::testing::Combine(::testing::ValuesIn(ostrel_ref::kDenseFamilies), ::testing::ValuesIn(kDenseCases)),
                         dense_case_name);

// Parameterized by family alone; the shapes come from the loops inside each test, unlike the fixed
// table above.
class ManyDense : public ::testing::TestWithParam<const ostrel_ref::DenseFamily*> {};

// Random shapes: counts 0..70, lengths -1..300 and 768/1536, preferred widths 512 and others, strides
// from tight to a few floats longer.
TEST_P(ManyDense, RandomShapesMatchSingleCalls) {
    const ostrel_ref::DenseFamily& f = *GetParam();
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        PayloadSource source(seed, seed % 3 == 0);
        // One draw in ten gives 768 and one in ten 1536; the others give -1 to 300.
        const uint32_t pick = source.uniform(10);
        const int32_t length = pick == 0 ? 768 : pick == 1 ? 1536 : static_cast<int32_t>(source.uniform(302)) - 1;
        const int64_t queries = source.uniform(71), rows = source.uniform(71);
        // 512 is listed twice so that it comes up in two draws out of five.
        const int32_t widths[] = {512, 512, 256, 128, 0};
        const int64_t tight = std::max(length, 2);
        // Members of a braced list are evaluated left to right, so the draws for width and strides
        // come in the same order with every compiler and a seed means the same shape everywhere.
        const DenseShape shape{widths[source.uniform(5)],
                               queries,
                               rows,
                               length,
                               tight + static_cast<int64_t>(source.uniform(4)),
                               tight + static_cast<int64_t>(source.uniform(4)),
                               rows + static_cast<int64_t>(source.uniform(3))};
        const std::vector<float> q =
            source.vector(static_cast<size_t>(std::max<int64_t>(queries, 1) * shape.query_stride));
        const std::vector<float> r = source.vector(static_cast<size_t>(std::max<int64_t>(rows, 1) * shape.row_stride));
        expect_many_matches(f, shape, q.data(), r.data());
        // An ASSERT inside expect_many_matches leaves only that helper; this ends the loop at the
        // first failing seed.
        if (HasFatalFailure()) return;
    }
}

// One special value per row, at a lane position, in the tail or both: NaN payloads meet finite sums,
// +inf and -inf in one score make the default NaN, a NaN and an infinity meet.
TEST_P(ManyDense, NanAndInfinityInSingleRows) {
    const ostrel_ref::DenseFamily& f = *GetParam();
    // In groups of 16 floats, 37 is two groups and a tail of 5, and 300 is eighteen groups and a
    // tail of 12; 8 and 16 leave no tail at their own width.
    for (const int32_t length : {7, 8, 16, 37, 300}) {
        SCOPED_TRACE(::testing::Message() << "length " << length);
        // Specials are off, so PayloadSource injects no NaNs of its own and the ones placed below
        // stay where the test wants them.
        PayloadSource source(static_cast<uint32_t>(length), false);
        constexpr int64_t kRows = 12, kQueries = 5;
        std::vector<float> rows = source.vector(static_cast<size_t>(kRows * length));
        const std::vector<float> queries = source.vector(static_cast<size_t>(kQueries * length));
        const float nan_a = from_bits(0x7fc12345u), nan_b = from_bits(0xffa00001u);  // quiet / signaling
        const float inf = INFINITY;
        // For length 37, mid is 18, inside the second group of 16, and last is 36, in the tail.
        const int32_t last = length - 1, mid = length / 2;
        // Rows 1 and 2 get one NaN each, with no second one to meet. Rows 0, 6 and 8 to 11 get
        // nothing, so a special value leaking from a neighboring row would show there.
        rows[1 * length + 0] = nan_a;
        rows[2 * length + last] = nan_b;
        // Two infinities and no NaN in the row: PayloadMeeting does not count that as a meeting,
        // so the NaN that +inf and -inf produce is still compared bit for bit.
        rows[3 * length + 0] = inf;
        rows[3 * length + mid] = -inf;
        // Rows 4 and 5 are real meetings, a NaN with an infinity and a NaN with a NaN. On the
        // vector paths they need only give a NaN; the scalar path has to match exactly.
        rows[4 * length + mid] = nan_a;
        rows[4 * length + last] = inf;
        rows[5 * length + 0] = nan_a;
        rows[5 * length + last] = nan_b;
        rows[7 * length + mid] = -inf;
        // Strides are tight on both sides and in the output, so here the only spare slot is the
        // one past the end.
        expect_many_matches(f, {512, kQueries, kRows, length, length, length, kRows}, queries.data(), rows.data());
        expect_many_matches(f, {256, kQueries, kRows, length, length, length, kRows}, queries.data(), rows.data());
    }
}

// Rerank: ids in random order with repeats (counts 0 .. 1000 and <= 0), against the single call on
// each id's row.
TEST_P(ManyDense, IdsInRandomOrderWithRepeats) {
    const ostrel_ref::DenseFamily& f = *GetParam();
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        PayloadSource source(seed, seed % 2 == 0);
        const int32_t length = seed % 6 == 0 ? 768 : static_cast<int32_t>(source.uniform(302)) - 1;
        const int64_t stride = std::max(length, 2) + static_cast<int64_t>(source.uniform(3));
        const int64_t rows = 1 + source.uniform(50);
        // Seed 1 passes a negative count, every fifth seed 100 to 1000 ids, the others 0 to 70.
        // With at most 50 rows, 100 or more ids are certain to repeat some.
        const int64_t count =
            seed == 1 ? -2 : static_cast<int64_t>(seed % 5 == 0 ? 100 + source.uniform(901) : source.uniform(71));
        // At least one id is allocated, so a count <= 0 comes with a valid pointer and out has two
        // slots that must stay untouched.
        std::vector<int64_t> ids(static_cast<size_t>(std::max<int64_t>(count, 1)));
        for (int64_t& id : ids) id = source.uniform(static_cast<uint32_t>(rows));  // repeats at these sizes
        const std::vector<float> table = source.vector(static_cast<size_t>(rows * stride));
        const std::vector<float> query = source.vector(static_cast<size_t>(std::max(length, 2)));
        const int32_t width = seed % 4 == 0 ? 256 : 512;
        std::vector<float> out(ids.size() + 1, kSentinel);
        f.ext_ids(width, query.data(), table.data(), stride, ids.data(), count, length, out.data());
        for (size_t k = 0; k < out.size(); ++k) {
            // The cast keeps the comparison signed. Compared as unsigned, a count of -2 would turn
            // into a huge number and the untouched slots would be taken for scores.
            if (static_cast<int64_t>(k) < count) {
                // Outputs follow the order of ids, not of rows: slot k belongs to row ids[k], and
                // a repeated id has to give its score again in each of its slots.
                const float want = f.ext_dispatch(width, query.data(), 0, table.data() + ids[k] * stride, 0, length);
                PayloadMeeting inputs;
                inputs.add(query.data(), std::max(length, 0));
                inputs.add(table.data() + ids[k] * stride, std::max(length, 0));
                ASSERT_TRUE(same_as_single(want, out[k], inputs)) << "id index " << k;
            } else {
                ASSERT_EQ(bits(kSentinel), bits(out[k])) << "slot " << k << " written";
            }
        }
    }
}

// Beyond the caches: 22,000 rows x 768 floats (67.6 MB) with 3 queries, so the row blocks, the
// streaming one-query form and the query-tile remainder all run; then 1,000 random ids into it.
TEST_P(ManyDense, OutOfCacheDataSet) {
    const ostrel_ref::DenseFamily& f = *GetParam();
    constexpr int32_t kLength = 768;
    constexpr int64_t kRows = 22000, kQueries = 3;
    // The checks below use same_bits, which makes no allowance for NaN meetings, so each score has
    // to equal the single call's exactly.
    ostrel_test::FloatSource source(7);
    const std::vector<float> rows = source.vector(static_cast<size_t>(kRows * kLength));
    const std::vector<float> queries = source.vector(static_cast<size_t>(kQueries * kLength));
    std::vector<float> out(static_cast<size_t>(kQueries * kRows));
    f.ext_many(512, queries.data(), kLength, kQueries, rows.data(), kLength, kRows, kLength, out.data(), kRows);
    // The assertions sit in the test body itself, so the first mismatch ends the test instead of
    // printing up to 66,000 of them.
    for (int64_t i = 0; i < kQueries; ++i)
        for (int64_t j = 0; j < kRows; ++j)
            ASSERT_TRUE(same_bits(f.ext_dispatch(512, queries.data() + i * kLength, 0, rows.data() + j * kLength, 0, kLength),
                                  out[static_cast<size_t>(i * kRows + j)]))
                << "query " << i << " row " << j;
    f.ext_many(512, queries.data(), kLength, 1, rows.data(), kLength, kRows, kLength, out.data(), kRows);
    for (int64_t j = 0; j < kRows; ++j)
        ASSERT_TRUE(same_bits(f.ext_dispatch(512, queries.data(), 0, rows.data() + j * kLength, 0, kLength),
                              out[static_cast<size_t>(j)]))
            << "one query, row " << j;
    std::vector<int64_t> ids(1000);
    // Drawn from the same seeded source after the data, so the ids are repeatable; neighbors in
    // the list usually name rows far apart in memory.
    for (int64_t& id : ids) id = source.uniform(static_cast<uint32_t>(kRows));
    f.ext_ids(512, queries.data(), rows.data(), kLength, ids.data(), 1000, kLength, out.data());
    for (size_t k = 0; k < ids.size(); ++k)
        ASSERT_TRUE(same_bits(f.ext_dispatch(512, queries.data(), 0, rows.data() + ids[k] * kLength, 0, kLength), out[k]))
            << "id index " << k;
}

// The last row, the last query and the last id end at a guard page: nothing past them is read.
TEST_P(ManyDense, ReadsOnlyTheSlicesOfRowsQueriesAndIds) {
    const ostrel_ref::DenseFamily& f = *GetParam();
    // Lengths on both sides of 4, 8, 16 and 32, where a tail that loads a full vector would reach
    // past the slice.
    for (const int32_t length : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 100}) {
        for (const int32_t width : {512, 256}) {
            SCOPED_TRACE(::testing::Message() << "length " << length << " preferred " << width);
            constexpr int64_t kRows = 11, kQueries = 5;
            ostrel_test::FloatSource source(static_cast<uint32_t>(length));
            const std::vector<float> r = source.vector(static_cast<size_t>(kRows * length));
            const std::vector<float> q = source.vector(static_cast<size_t>(kQueries * length));
            // Regions are sized in bytes, while place_at_end takes a number of elements. Rows and
            // queries get a region each, so both can end at a boundary of their own.
            const ostrel_test::GuardedRegion row_region(r.size() * sizeof(float)),
                query_region(q.size() * sizeof(float));
            const float* rows = row_region.place_at_end(r.data(), r.size());
            const float* queries = query_region.place_at_end(q.data(), q.size());
            expect_many_matches(f, {width, kQueries, kRows, length, length, length, kRows}, queries, rows);
            // Passes the last query alone, so the one-query form also works on a query whose final
            // float is the last one in its buffer.
            expect_many_matches(f, {width, 1, kRows, length, length, length, kRows}, queries + (kQueries - 1) * length,
                                rows);
            // Id 10 is the last of the 11 rows and stands first, in the middle and at the end, so
            // the row at the boundary is read at several places in the list.
            const std::vector<int64_t> id_list = {10, 3, 10, 0, 7, 7, 1, 9, 2, 10};
            const ostrel_test::GuardedRegion id_region(id_list.size() * sizeof(int64_t));
            const int64_t* ids = id_region.place_at_end(id_list.data(), id_list.size());
            std::vector<float> out(id_list.size());
            f.ext_ids(width, queries, rows, length, ids, static_cast<int64_t>(id_list.size()), length, out.data());
            // Expected rows are looked up through id_list, the source of the guarded copy, so a
            // call that altered its ids could not change what is expected.
            for (size_t k = 0; k < id_list.size(); ++k)
                ASSERT_TRUE(same_bits(f.ext_dispatch(width, queries, 0, rows + id_list[k] * length, 0, length), out[k]));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dense, ManyDense, ::testing::ValuesIn(ostrel_ref::kDenseFamilies),
                         [](const ::testing::TestParamInfo<const ostrel_ref::DenseFamily*>& info) {
                             return std::string(info.param->short_name);
                         });

}  // namespace
