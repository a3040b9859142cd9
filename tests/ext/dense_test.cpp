// Dense entry points on the path in use against the core (or, where this CPU cannot run the core's
// kernel, the exact-order model), bit for bit.
#include <cmath>
#include <string>
#include <vector>

#include "ext_support.h"
#include "ostrel_simd.h"
#include "reference/dense_families.h"

namespace {

using namespace ostrel_ext_test;
using Family = ostrel_ref::DenseFamily;

// One case: the width entry (kernel width) or the dispatcher (preferred width).
struct Target {
    const Family* family;
    bool dispatcher;
    int32_t width;

    int32_t kernel_width(int32_t n) const { return dispatcher ? ostrel_ref::dispatch_width(width, n) : width; }
    float ext(const float* a, int32_t ao, const float* b, int32_t bo, int32_t n) const {
        return dispatcher ? family->ext_dispatch(width, a, ao, b, bo, n) : family->ext_width(width, a, ao, b, bo, n);
    }
    // The core's kernel of the width the case reaches, or the model where this CPU cannot run it.
    float oracle(const float* a, int32_t ao, const float* b, int32_t bo, int32_t n, bool* is_core) const {
        const Family& f = *family;
        const int32_t w = kernel_width(n);
        *is_core = core_runs_dense(w);
        if (!*is_core) return f.reference(w, a, ao, b, bo, n);
        switch (w) {
            case 64:
                return f.k64(a, ao, b, bo);
            case 128:
                return f.k128(a, ao, b, bo, n);
            case 256:
                return f.k256(a, ao, b, bo, n);
            default:
                return f.k512(a, ao, b, bo, n);
        }
    }
};

void PrintTo(const Target& t, std::ostream* os) {
    *os << t.family->name << (t.dispatcher ? " dispatcher, preferred " : " width ") << t.width;
}

std::string target_name(const ::testing::TestParamInfo<Target>& info) {
    const Target& t = info.param;
    const std::string w = t.width < 0 ? "minus" + std::to_string(-t.width) : std::to_string(t.width);
    return std::string(t.family->name) + (t.dispatcher ? "_dispatch_preferred_" : "_width_") + w;
}

std::vector<Target> all_targets() {
    std::vector<Target> targets;
    for (const Family* f : ostrel_ref::kDenseFamilies) {
        for (int32_t w : {64, 128, 256, 512}) targets.push_back({f, false, w});
        for (int32_t w : {512, 511, 256, 0, 1024, -1}) targets.push_back({f, true, w});
    }
    return targets;
}

class ExtDenseMatchesCore : public ::testing::TestWithParam<Target> {};

// Lengths -3..300, offsets positive, zero and negative (odd ones included); finite order-revealing
// values, then signed zeros, subnormals, infinities and NaNs of many payloads.
TEST_P(ExtDenseMatchesCore, BitExactOverLengthsOffsetsAndSpecials) {
    const Target& t = GetParam();
    constexpr int32_t kMaxLength = 300, kPad = 16;
    const int32_t offsets[][2] = {{0, 0}, {1, 3}, {-5, 2}, {7, -1}, {-16, -9}};
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        PayloadSource source(seed, seed % 2 == 0);
        const std::vector<float> a_buf = source.vector(kMaxLength + 2 * kPad);
        const std::vector<float> b_buf = source.vector(kMaxLength + 2 * kPad);
        const float* a = a_buf.data() + kPad;
        const float* b = b_buf.data() + kPad;
        const bool pair_only = t.width == 64 && !t.dispatcher;
        for (int32_t n = pair_only ? 2 : -3; n <= (pair_only ? 2 : kMaxLength); ++n) {
            for (const auto& off : offsets) {
                bool is_core = false;
                const float want = t.oracle(a, off[0], b, off[1], n, &is_core);
                ASSERT_TRUE(same_result(is_core, want, t.ext(a, off[0], b, off[1], n)))
                    << "seed " << seed << " length " << n << " offsets " << off[0] << "," << off[1];
            }
        }
    }
}

// NaN in both operands of one element, NaNs of different payloads in several lanes and in the tail:
// the result is a NaN wherever the core's is, and every other result is exact.
TEST_P(ExtDenseMatchesCore, SeveralNaNsGiveNaN) {
    const Target& t = GetParam();
    PayloadSource source(77, false);
    for (int32_t n : {2, 3, 4, 5, 8, 9, 16, 17, 31, 32, 33, 47}) {
        for (uint32_t trial = 0; trial < 64; ++trial) {
            std::vector<float> a = source.vector(48), b = source.vector(48);
            const int32_t nan_count = 1 + static_cast<int32_t>(source.uniform(4));
            for (int32_t k = 0; k < nan_count; ++k) {
                const uint32_t where = source.uniform(static_cast<uint32_t>(n));
                const uint32_t payload = 0x7fc00000u | (source.uniform(1u << 22)) | (source.uniform(2) << 31);
                const uint32_t other = 0x7f800001u | source.uniform(1u << 22);  // signaling, quieted by the step
                switch (source.uniform(3)) {
                    case 0:
                        a[where] = from_bits(payload);
                        break;
                    case 1:
                        b[where] = from_bits(payload);
                        break;
                    default:
                        a[where] = from_bits(payload), b[where] = from_bits(other);
                        break;
                }
            }
            bool is_core = false;
            const float want = t.oracle(a.data(), 0, b.data(), 0, n, &is_core);
            ASSERT_TRUE(same_result(is_core, want, t.ext(a.data(), 0, b.data(), 0, n)))
                << "length " << n << " trial " << trial;
        }
    }
}

// One NaN (quiet or signaling, any sign and payload) among finite values: on every path its payload,
// quieted, is the result, exactly as in the core.
TEST_P(ExtDenseMatchesCore, OneNaNPayloadIsTheResult) {
    const Target& t = GetParam();
    PayloadSource source(91, false);
    for (int32_t n : {2, 3, 4, 5, 8, 9, 16, 17, 31, 32, 33, 47}) {
        for (uint32_t trial = 0; trial < 32; ++trial) {
            std::vector<float> a = source.vector(48), b = source.vector(48);
            const uint32_t nan =
                (source.uniform(2) << 31) | 0x7f800000u | (source.uniform(2) << 22) | source.uniform(1u << 22) | 1u;
            const int32_t read = t.kernel_width(n) == 64 ? 2 : n;  // width 64 reads two floats whatever n is
            (trial % 2 ? a : b)[source.uniform(static_cast<uint32_t>(read))] = from_bits(nan);
            bool is_core = false;
            const float want = t.oracle(a.data(), 0, b.data(), 0, n, &is_core);
            const float got = t.ext(a.data(), 0, b.data(), 0, n);
            ASSERT_EQ(nan | 0x00400000u, bits(got)) << "length " << n << " trial " << trial;
            if (is_core) ASSERT_EQ(bits(want), bits(got)) << "length " << n << " trial " << trial;
        }
    }
}

// Sums that cross 2^24 (where adding 1 stops changing the sum), all -0.0 terms, underflowing products:
// each tells the lane assignment and the reduction apart.
TEST_P(ExtDenseMatchesCore, BoundarySums) {
    const Target& t = GetParam();
    const float big = std::ldexp(1.0f, 24), tiny = std::ldexp(1.0f, -100);
    struct Case {
        const char* name;
        float a_first, a_rest, b;
    } const cases[] = {
        {"2^24 then ones", big, 1.0f, 1.0f},           {"2^24 - 1 then ones", big - 1, 1.0f, 1.0f},
        {"ones then -2^24", -big, 1.0f, 1.0f},         {"all -0.0", -0.0f, -0.0f, 1.0f},
        {"underflowing negative", -tiny, -tiny, tiny}, {"halfway ulps", 1.0f, std::ldexp(1.0f, -24), 1.0f},
    };
    for (const Case& c : cases) {
        for (int32_t n : {2, 3, 7, 8, 15, 16, 17, 33, 64, 100, 255}) {
            std::vector<float> a(static_cast<size_t>(n), c.a_rest), b(static_cast<size_t>(n), c.b);
            a[0] = c.a_first;
            bool is_core = false;
            const float want = t.oracle(a.data(), 0, b.data(), 0, n, &is_core);
            EXPECT_TRUE(same_result(is_core, want, t.ext(a.data(), 0, b.data(), 0, n))) << c.name << " length " << n;
        }
    }
}

// Slices against PROT_NONE pages: nothing beyond the slice is read, on either side.
TEST_P(ExtDenseMatchesCore, ReadsOnlyTheSlices) {
    const Target& t = GetParam();
    ostrel_test::GuardedRegion ra(4096), rb(4096);
    ostrel_test::FloatSource source(7);
    const std::vector<float> values = source.vector(128);
    const bool pair_only = t.width == 64 && !t.dispatcher;
    for (int32_t n = pair_only ? 2 : -2; n <= (pair_only ? 2 : 40); ++n) {
        const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
        const float* a_end = ra.place_at_end(values.data(), count);
        const float* b_end = rb.place_at_end(values.data() + 1, count);
        bool is_core = false;
        const float want = t.oracle(a_end, 0, b_end, 0, n, &is_core);
        EXPECT_TRUE(same_result(is_core, want, t.ext(a_end, 0, b_end, 0, n))) << "length " << n;
        EXPECT_TRUE(same_result(is_core, want, t.ext(a_end - 3, 3, b_end - 3, 3, n))) << "length " << n;
        const float* a_begin = ra.place_at_begin(values.data(), count);
        const float* b_begin = rb.place_at_begin(values.data() + 1, count);
        EXPECT_TRUE(same_result(is_core, want, t.ext(a_begin + 5, -5, b_begin + 9, -9, n))) << "length " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(AllWidths, ExtDenseMatchesCore, ::testing::ValuesIn(all_targets()), target_name);

// Any width but 64, 128, 256 and 512 gives NaN and reads nothing (null slices).
TEST(ExtDenseWidth, OtherWidthsGiveNaN) {
    for (int32_t w : {0, 1, 32, 63, 65, 127, 257, 511, 513, 1024, -64, -512, INT32_MIN, INT32_MAX}) {
        EXPECT_TRUE(std::isnan(ostrel_dot_product_f32_width(w, nullptr, 0, nullptr, 0, 16))) << w;
        EXPECT_TRUE(std::isnan(ostrel_euclidean_f32_width(w, nullptr, 0, nullptr, 0, 16))) << w;
    }
}

}  // namespace
