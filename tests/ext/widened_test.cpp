// f16 and bf16 functions on the path in use against the float32 functions on the exactly widened
// operands (tests/reference/elements.h widens them from the formats' definitions), bit for bit: every
// non-NaN result, zero sign and single NaN payload; where two NaN payloads can meet, a NaN.
#include <random>
#include <string>
#include <vector>

#include "many_support.h"
#include "reference/dense.h"
#include "reference/elements.h"

namespace {

using namespace ostrel_ext_test;

using Single16 = float (*)(int32_t, const uint16_t*, int32_t, const uint16_t*, int32_t, int32_t);
using Single32 = float (*)(int32_t, const float*, int32_t, const float*, int32_t, int32_t);
using Many16 = void (*)(int32_t, const float*, int64_t, int64_t, const uint16_t*, int64_t, int64_t, int32_t, float*,
                        int64_t);
using Ids16 = void (*)(int32_t, const float*, const uint16_t*, int64_t, const int64_t*, int64_t, int32_t, float*);
using Model = float (*)(int32_t, const float*, int32_t, const float*, int32_t, int32_t);

// Ties the three 16-bit entry points of one operation and format to the two references they are
// checked against: the float32 single call and the model.
struct Family {
    const char* name;
    // Selects the format in random_patterns and widen, so it must agree with the function
    // pointers. A wrong flag would widen the same bits to different numbers.
    bool bf16;
    Single16 single;
    Many16 many;
    Ids16 ids;
    Single32 f32;
    // A second reference beside f32, used by the single-call test. It can catch an error that the
    // library's 16-bit and float32 functions share.
    Model model;
};

// The suite is instantiated from this table, so a new row runs through every Widened test with no
// other change.
const Family kFamilies[] = {
    {"dot_f16", false, ostrel_dot_product_f16, ostrel_dot_product_f16_many, ostrel_dot_product_f16_ids,
     ostrel_dot_product_f32, ostrel_ref::dispatch<ostrel_ref::Dot>},
    {"l2_f16", false, ostrel_euclidean_f16, ostrel_euclidean_f16_many, ostrel_euclidean_f16_ids, ostrel_euclidean_f32,
     ostrel_ref::dispatch<ostrel_ref::SquaredDistance>},
    {"dot_bf16", true, ostrel_dot_product_bf16, ostrel_dot_product_bf16_many, ostrel_dot_product_bf16_ids,
     ostrel_dot_product_f32, ostrel_ref::dispatch<ostrel_ref::Dot>},
    {"l2_bf16", true, ostrel_euclidean_bf16, ostrel_euclidean_bf16_many, ostrel_euclidean_bf16_ids,
     ostrel_euclidean_f32, ostrel_ref::dispatch<ostrel_ref::SquaredDistance>},
};

// GoogleTest finds this overload by argument lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class Widened : public ::testing::TestWithParam<Family> {};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
std::string family_name(const ::testing::TestParamInfo<Family>& info) { return info.param.name; }

// Collects the elements of both operands for same_as_single, which needs them to tell whether a
// NaN result must match in its payload or only be a NaN. Negative lengths count as empty.
PayloadMeeting meeting(const float* a, const float* b, int32_t n) {
    PayloadMeeting m;
    m.add(a, std::max(n, 0));
    m.add(b, std::max(n, 0));
    return m;
}

// Lengths -3..300 and 768, 1536 (every width class, every tail), offsets positive, zero and negative,
// three preferred widths; finite values, then zeros, subnormals, infinities and NaNs.
TEST_P(Widened, SingleCallIsTheFloat32CallOnWidenedOperands) {
    const Family& f = GetParam();
    // Eight elements of padding on each side keep all offsets inside the vectors: -5 starts at
    // index 3, and 3 with the longest length ends at index 1546 of 1552.
    constexpr int32_t kPad = 8, kLongest = 1536;
    const int32_t offsets[][2] = {{0, 0}, {1, 3}, {-5, 2}};
    std::vector<int32_t> lengths;
    for (int32_t n = -3; n <= 300; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), {768, kLongest});
    for (uint32_t seed = 1; seed <= 2; ++seed) {
        std::mt19937 rng(seed);
        // Both operands come from one generator in turn, so a16 and b16 differ. Swapping these
        // calls would change the data for each seed.
        const auto a16 = ostrel_ref::random_patterns(rng, kLongest + 2 * kPad, f.bf16, seed == 2);
        const auto b16 = ostrel_ref::random_patterns(rng, kLongest + 2 * kPad, f.bf16, seed == 2);
        const auto a32 = ostrel_ref::widen(a16, f.bf16), b32 = ostrel_ref::widen(b16, f.bf16);
        for (int32_t width : {512, 256, 0})
            for (int32_t n : lengths)
                for (const auto& off : offsets) {
                    const float* const a = a32.data() + kPad;
                    const float* const b = b32.data() + kPad;
                    // The same width goes to all three calls, because the rounding of a float sum
                    // depends on how its terms are spread over lanes.
                    const float want = f.f32(width, a, off[0], b, off[1], n);
                    const float got = f.single(width, a16.data() + kPad, off[0], b16.data() + kPad, off[1], n);
                    ASSERT_TRUE(same_as_single(want, got, meeting(a + off[0], b + off[1], n)))
                        << "seed " << seed << " width " << width << " length " << n << " offsets " << off[0] << ","
                        << off[1];
                    ASSERT_TRUE(ostrel_test::same_float(f.model(width, a, off[0], b, off[1], n), got))
                        << "model, seed " << seed << " width " << width << " length " << n;
                }
    }
}

// Every one of the 65536 patterns through every load of every width class (the pair, 4-, 8- and
// 16-lane loads and the element tail): x in each lane against 1.0, whose dot product with fused steps
// from +0.0 keeps x's bits where the float32 function does.
TEST_P(Widened, EveryPatternWidensExactly) {
    const Family& f = GetParam();
    // The bit pattern of 1.0 in each format: 0x3f80 in bf16, which is the upper half of the
    // float32 pattern 0x3f800000, and 0x3c00 in f16.
    const uint16_t one = f.bf16 ? 0x3f80 : 0x3c00;
    const float one32 = 1.0f;
    for (int32_t n : {1, 2, 4, 8, 16, 17}) {
        const std::vector<uint16_t> b16(static_cast<size_t>(n), one);
        const std::vector<float> b32(static_cast<size_t>(n), one32);
        // The counter is wider than the pattern on purpose: a uint16_t would wrap from 0xffff to 0
        // and the loop would never end.
        for (uint32_t x = 0; x <= 0xffff; ++x) {
            const std::vector<uint16_t> a16(static_cast<size_t>(n), static_cast<uint16_t>(x));
            const std::vector<float> a32 = ostrel_ref::widen(a16, f.bf16);
            const float want = f.f32(512, a32.data(), 0, b32.data(), 0, n);
            const float got = f.single(512, a16.data(), 0, b16.data(), 0, n);
            // Bits can be compared even for NaN patterns. Every lane holds the same x and the
            // other operand is 1.0, so NaNs that meet carry one payload.
            ASSERT_EQ(bits(want), bits(got)) << "pattern 0x" << std::hex << x << std::dec << " length " << n;
        }
    }
}

// The f16 / bf16 loads read only the slices: slices end at (and start at) a PROT_NONE page.
TEST_P(Widened, ReadsOnlyTheSlices) {
    const Family& f = GetParam();
    // Each operand has its own region, so both slices can touch a guard page in the same call.
    ostrel_test::GuardedRegion ra(4096), rb(4096);
    std::mt19937 rng(5);
    // The longest slice is 40 elements and b starts one element later, so 41 of these 64 values
    // are used at most. The shift by one keeps the operands different.
    const auto values = ostrel_ref::random_patterns(rng, 64, f.bf16, false);
    for (int32_t n = 0; n <= 40; ++n) {
        const size_t count = static_cast<size_t>(n);
        // Despite its name, a_end points at the first element of the slice; it is the slice's last
        // element that touches the guard page.
        const uint16_t* a_end = ra.place_at_end(values.data(), count);
        const uint16_t* b_end = rb.place_at_end(values.data() + 1, count);
        // Widened from a copy of the slice, so the float32 reference never reads the guarded
        // memory itself.
        const auto a32 = ostrel_ref::widen(std::vector<uint16_t>(a_end, a_end + n), f.bf16);
        const auto b32 = ostrel_ref::widen(std::vector<uint16_t>(b_end, b_end + n), f.bf16);
        for (int32_t width : {512, 256}) {
            const float want = f.f32(width, a32.data(), 0, b32.data(), 0, n);
            EXPECT_EQ(bits(want), bits(f.single(width, a_end, 0, b_end, 0, n))) << "length " << n;
            // The next width reads a_end again after this placement, so the slices at the two ends
            // of the region must not overlap. At most 40 elements keeps them apart.
            const uint16_t* a_begin = ra.place_at_begin(values.data(), count);
            const uint16_t* b_begin = rb.place_at_begin(values.data() + 1, count);
            // The pointer is moved forward and the negative offset brings it back to the slice's
            // start, so the result must still equal want. A load that ignored the offset would run
            // on other elements.
            EXPECT_EQ(bits(want), bits(f.single(width, a_begin + 3, -3, b_begin + 7, -7, n))) << "length " << n;
        }
    }
}

// Float32 queries against widened rows: every output the float32 single call of the query and the
// widened row; slots past the counts untouched; ids in any order, repeated.
TEST_P(Widened, ManyAndIdsAreTheFloat32CallsOnWidenedRows) {
    const Family& f = GetParam();
    constexpr int64_t kQueries = 5, kRows = 37;
    for (int32_t n : {-1, 0, 1, 2, 3, 7, 8, 9, 16, 17, 33, 100, 301}) {
        // Three unused elements follow each vector and two unused slots follow each row of
        // results, so a function that took n or kRows as the stride would go wrong. For n = -1 the
        // stride is 3.
        const int64_t stride = std::max(n, 0) + 3, out_stride = kRows + 2;
        for (uint32_t seed = 1; seed <= 2; ++seed) {
            // n starts at -1, so n + 1 is never negative when cast, and each pair of length and
            // seed starts the generator differently.
            std::mt19937 rng(seed * 31u + static_cast<uint32_t>(n + 1));
            PayloadSource source(seed, seed == 2);
            const std::vector<float> queries = source.vector(static_cast<size_t>(kQueries * stride));
            const auto rows16 = ostrel_ref::random_patterns(rng, static_cast<size_t>(kRows * stride), f.bf16, seed == 2);
            const auto rows32 = ostrel_ref::widen(rows16, f.bf16);
            for (int32_t width : {512, 256}) {
                std::vector<float> out(static_cast<size_t>(kQueries * out_stride), kSentinel);
                f.many(width, queries.data(), stride, kQueries, rows16.data(), stride, kRows, n, out.data(), out_stride);
                for (int64_t i = 0; i < kQueries; ++i)
                    for (int64_t j = 0; j < out_stride; ++j) {
                        const float got = out[static_cast<size_t>(i * out_stride + j)];
                        // Columns 37 and 38 lie past the row count and must still hold the
                        // sentinel's exact bits.
                        if (j >= kRows) {
                            ASSERT_EQ(bits(kSentinel), bits(got)) << "slot written: query " << i << " column " << j;
                            continue;
                        }
                        const float* q = queries.data() + i * stride;
                        const float* r = rows32.data() + j * stride;
                        ASSERT_TRUE(same_as_single(f.f32(width, q, 0, r, 0, n), got, meeting(q, r, n)))
                            << "many: seed " << seed << " width " << width << " length " << n << " query " << i
                            << " row " << j;
                    }
                std::vector<int64_t> ids;
                for (int64_t k = 0; k < 23; ++k) ids.push_back(static_cast<int64_t>(rng() % kRows));
                // One slot more than there are ids, to catch a write past the end of the results.
                std::vector<float> by_id(ids.size() + 1, kSentinel);
                // The ids form takes a single query, here the first, and has no output stride.
                f.ids(width, queries.data(), rows16.data(), stride, ids.data(), static_cast<int64_t>(ids.size()), n,
                      by_id.data());
                // Results follow the position in ids, not the row number: if ids[0] and ids[1] are
                // both 4, by_id[0] and by_id[1] both belong to row 4.
                for (size_t k = 0; k < ids.size(); ++k) {
                    const float* r = rows32.data() + ids[k] * stride;
                    ASSERT_TRUE(same_as_single(f.f32(width, queries.data(), 0, r, 0, n), by_id[k],
                                               meeting(queries.data(), r, n)))
                        << "ids: seed " << seed << " width " << width << " length " << n << " k " << k;
                }
                ASSERT_EQ(bits(kSentinel), bits(by_id.back()));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(F16AndBf16, Widened, ::testing::ValuesIn(kFamilies), family_name);

}  // namespace
