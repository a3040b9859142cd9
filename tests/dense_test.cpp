// Dense kernels and dispatchers against the exact-order reference model, bit for bit.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ostrel_simd.h"
#include "reference/dense_families.h"
#include "support/test_support.h"

namespace {

using ostrel_test::FloatSource;
using ostrel_test::same_float;

using Family = ostrel_ref::DenseFamily;

// What a case calls: one kernel directly (width 64/128/256/512), or the dispatcher with a preferred width.
struct Target {
    // Not owned: all_targets() copies these pointers out of kDenseFamilies.
    const Family* family;
    bool dispatcher;
    int32_t width;  // kernel width, or the dispatcher's preferred width

    // The same width means two things: with dispatcher set it is only a preference that the
    // dispatcher may replace after looking at n; otherwise it names the kernel to run.
    float call(const float* a, int32_t ao, const float* b, int32_t bo, int32_t n) const {
        return dispatcher ? family->dispatch(width, a, ao, b, bo, n) : family->call(width, a, ao, b, bo, n);
    }
    // The expected bits depend on the width that really runs, so for a dispatcher the preference
    // has to be resolved for this n first. With a preference of 511 and length 16, for example,
    // the 256-bit order is the one to compare with.
    int reference_width(int32_t n) const { return dispatcher ? ostrel_ref::dispatch_width(width, n) : width; }
    // Tests for exactly 512, so the dispatcher targets preferring 511 or 1024 run on every CPU.
    bool needs_avx512() const { return width == 512; }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Target; without it a failure would print the struct as raw bytes.
void PrintTo(const Target& t, std::ostream* os) {
    *os << t.family->name << (t.dispatcher ? " dispatcher, preferred width " : " kernel, width ") << t.width;
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// a minus sign is spelled out: a preference of -1 ends in "minus1".
std::string target_name(const ::testing::TestParamInfo<Target>& info) {
    const Target& t = info.param;
    std::string w = t.width < 0 ? "minus" + std::to_string(-t.width) : std::to_string(t.width);
    return std::string(t.family->name) + (t.dispatcher ? "_dispatch_preferred_" : "_kernel_") + w;
}

std::vector<Target> all_targets() {
    std::vector<Target> targets;
    for (const Family* f : ostrel_ref::kDenseFamilies) {
        for (int32_t w : ostrel_ref::kDenseWidths) targets.push_back({f, false, w});
        // Beside the real widths 512 and 256, the list has values that match no kernel (511, 0,
        // 1024, -1), to pin down how the dispatcher resolves them.
        for (int32_t w : {512, 511, 256, 0, 1024, -1}) targets.push_back({f, true, w});
    }
    return targets;
}

class DenseMatchesReference : public ::testing::TestWithParam<Target> {};

// Every length from -3 to 300 (every block edge of every width), offsets positive, zero and negative,
// finite order-revealing values and, on odd seeds, signed zeros, subnormals, infinities and NaN.
TEST_P(DenseMatchesReference, BitExactOverLengthsAndOffsets) {
    const Target& t = GetParam();
    // Has to come before the first kernel call, since a CPU without AVX-512 would stop on an
    // illegal instruction.
    if (t.needs_avx512()) OSTREL_SKIP_WITHOUT_AVX512();
    // The padding covers the offsets below. Offset -16 lands on the first element of the buffer,
    // and the furthest read, offset 7 at length 300, is element 16 + 7 + 299 = 322 of 332.
    constexpr int32_t kMaxLength = 300, kPad = 16;
    // Apart from the first pair, the two offsets differ, so a kernel that swapped them or used one
    // for both would read other values.
    const int32_t offsets[][2] = {{0, 0}, {1, 3}, {-5, 2}, {7, -1}, {-16, -9}};
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        FloatSource source(seed, seed % 2 == 0);
        std::vector<float> a_buf = source.vector(kMaxLength + 2 * kPad);
        std::vector<float> b_buf = source.vector(kMaxLength + 2 * kPad);
        const float* a = a_buf.data() + kPad;
        const float* b = b_buf.data() + kPad;
        // The 64-bit kernel takes exactly two elements, so called directly it gets length 2 alone;
        // its dispatcher counterpart still covers the full range.
        const int32_t first_length = t.width == 64 && !t.dispatcher ? 2 : -3;
        const int32_t last_length = t.width == 64 && !t.dispatcher ? 2 : kMaxLength;
        for (int32_t n = first_length; n <= last_length; ++n) {
            for (const auto& off : offsets) {
                const float want = t.family->reference(t.reference_width(n), a, off[0], b, off[1], n);
                const float got = t.call(a, off[0], b, off[1], n);
                // Plain == would not do: it takes -0 and +0 as equal and NaN as unequal to itself.
                ASSERT_TRUE(same_float(want, got))
                    << "seed " << seed << " length " << n << " offsets " << off[0] << "," << off[1];
            }
        }
    }
}

// The two-element kernels on many random pairs at every offset (odd addresses included).
TEST(DenseTwoElementKernels, ManyPairsMatchReference) {
    FloatSource source(99, true);
    std::vector<float> a = source.vector(4001), b = source.vector(4001);
    for (const Family* f : ostrel_ref::kDenseFamilies) {
        for (int32_t i = 0; i + 1 < 4001; ++i) {
            // Runs backwards from 3999 to 0 as i rises, so both pairs stay inside the 4001 values.
            // As i + j is always 3999, one offset is odd whenever the other is even.
            const int32_t j = 4000 - i - 1;
            ASSERT_TRUE(same_float(f->reference(64, a.data(), i, b.data(), j, 2), f->k64(a.data(), i, b.data(), j)))
                << f->name << " offset " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllWidths, DenseMatchesReference, ::testing::ValuesIn(all_targets()), target_name);

// The reference model itself against the plain formula on integer-valued data, where every order agrees.
TEST(DenseReferenceModel, AgreesWithPlainSumOnIntegers) {
    // Values stay within -3..3 and -2..2, so a dot product is at most 600 in magnitude and a
    // squared distance at most 2500. Floats hold such integers exactly, hence no step rounds and
    // neither order nor fusing can change the sum.
    std::vector<float> a(100), b(100);
    for (int i = 0; i < 100; ++i) {
        a[i] = static_cast<float>(i % 7 - 3);
        b[i] = static_cast<float>(i % 5 - 2);
    }
    for (int32_t n : {1, 2, 3, 4, 15, 16, 17, 100}) {
        double dot = 0, l2 = 0;
        for (int i = 0; i < n; ++i) {
            dot += double(a[i]) * b[i];
            l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        }
        for (int w : {64, 128, 256, 512}) {
            // The 64-bit form is defined for two elements only.
            if (w == 64 && n != 2) continue;
            EXPECT_EQ(dot, ostrel_ref::kernel<ostrel_ref::Dot>(w, a.data(), 0, b.data(), 0, n)) << w << " " << n;
            EXPECT_EQ(l2, ostrel_ref::kernel<ostrel_ref::SquaredDistance>(w, a.data(), 0, b.data(), 0, n)) << w << " " << n;
        }
    }
}

// Inputs whose result bits tell the fused/rounded steps, lane assignments and reductions apart.
struct OrderExample {
    const char* name;
    std::vector<float> a, b;
    // Gets only the two data pointers; width, offsets and length are fixed inside the callable.
    std::function<float(const float*, const float*)> call;
    float want;
    bool needs_avx512;
};

std::vector<OrderExample> order_examples() {
    const float e11 = std::ldexp(1.0f, -11), e12 = std::ldexp(1.0f, -12), e24 = std::ldexp(1.0f, -24);
    const float inf = INFINITY, nan = NAN;
    std::vector<float> sixteen_ones(16, 1.0f);
    // Against ones, adding left to right gives 1 + 2^-24, a tie that rounds to even, back to 1,
    // and the second 2^-24 is lost the same way. Halving adds lanes 2 and 3 onto 0 and 1 first, so
    // the small terms meet as 2^-23, which 1 can absorb exactly.
    std::vector<float> tie16 = {1, e24, 0, e24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Each product is -2^-200, far below the smallest subnormal. Fused onto +0 it rounds to -0,
    // but a product already rounded to -0 and then added to +0 gives +0, so the sign of the zero
    // shows which step ran.
    std::vector<float> tiny_neg(16, -std::ldexp(1.0f, -100)), tiny_pos(16, std::ldexp(1.0f, -100));
    // The second product is exactly 1 + 2^-11 + 2^-24. Rounded by itself it drops the 2^-24 and
    // cancels the first product to 0; fused, the 2^-24 survives as the result.
    const std::vector<float> pa = {-(1 + e11), 1 + e12}, pb = {1, 1 + e12};
    const float l2_pair_rounded = 0.1f * 0.1f;
    // Captures by value, because the returned lambda outlives the parameters w and n.
    auto dot = [](int32_t w, int32_t n) { return [=](const float* a, const float* b) { return dot_product_f32(w, a, 0, b, 0, n); }; };
    auto l2 = [](int32_t w, int32_t n) { return [=](const float* a, const float* b) { return euclidean_f32(w, a, 0, b, 0, n); }; };
    // Rows of length 0 or below hold a single NaN, so reading even one element would spoil the
    // expected +0.
    return {
        {"dispatch len 2 rounds both products", pa, pb, dot(512, 2), 0.0f, false},
        {"dot_128 len 2 fuses the second product", pa, pb, [](const float* a, const float* b) { return dot_product_f32_128(a, 0, b, 0, 2); }, e24, false},
        {"dot_64 of -0 terms keeps -0", {-0.0f, -0.0f}, {1, 1}, [](const float* a, const float* b) { return dot_product_f32_64(a, 0, b, 0); }, -0.0f, false},
        {"dot_128 of -0 terms gives +0", {-0.0f, -0.0f}, {1, 1}, [](const float* a, const float* b) { return dot_product_f32_128(a, 0, b, 0, 2); }, 0.0f, false},
        {"dot_256 of -0 terms gives +0", {-0.0f, -0.0f}, {1, 1}, [](const float* a, const float* b) { return dot_product_f32_256(a, 0, b, 0, 2); }, 0.0f, false},
        {"dot_512 of -0 terms gives +0", {-0.0f, -0.0f}, {1, 1}, [](const float* a, const float* b) { return dot_product_f32_512(a, 0, b, 0, 2); }, 0.0f, true},
        {"len 16 width 512: halving tree keeps 2^-23", tie16, sixteen_ones, dot(512, 16), 1 + 2 * e24 * 1, true},
        {"len 16 width 256: sequential sum loses it", tie16, sixteen_ones, dot(256, 16), 1.0f, false},
        {"len 16 width 511 goes to 256", tie16, sixteen_ones, dot(511, 16), 1.0f, false},
        {"underflowing negative products, width 512: -0", tiny_neg, tiny_pos, dot(512, 16), -0.0f, true},
        {"underflowing negative products, width 256: +0", tiny_neg, tiny_pos, dot(256, 16), 0.0f, false},
        {"underflowing negative products, len 3 (scalar): -0", tiny_neg, tiny_pos, dot(512, 3), -0.0f, false},
        {"underflowing negative products, len 4 (one chunk): +0", tiny_neg, tiny_pos, dot(512, 4), 0.0f, false},
        {"len 1 exact zero product gives +0", {-0.0f}, {1}, dot(512, 1), 0.0f, false},
        {"len 1 is the product rounded once", {1 + e12}, {1 + e12}, dot(256, 1), 1 + e11, false},
        {"length 0 gives +0", {nan}, {nan}, dot(512, 0), 0.0f, false},
        {"negative length gives +0", {nan}, {nan}, dot(512, -7), 0.0f, false},
        {"NaN anywhere gives NaN", {1, 2, 3, nan, 5}, {1, 1, 1, 1, 1}, dot(256, 5), nan, false},
        {"inf times zero gives NaN", {1, inf, 3}, {1, 0, 1}, dot(256, 3), nan, false},
        {"l2 pair rounds both squares", {0.1f, 0.2f}, {0, 0}, l2(256, 2), l2_pair_rounded + 0.2f * 0.2f, false},
        {"l2 identical slices give +0", {-3, 4, -5, 6, 7, 8, 9, 10, 11}, {-3, 4, -5, 6, 7, 8, 9, 10, 11}, l2(256, 9), 0.0f, false},
        {"l2 inf against finite gives +inf", {1, -inf, 3, 4}, {1, 2, 3, 4}, l2(256, 4), inf, false},
        {"l2 NaN gives NaN", {1, 2, nan}, {1, 2, 3}, l2(256, 3), nan, false},
        {"l2 length 0 gives +0", {nan}, {nan}, l2(512, 0), 0.0f, false},
    };
}

TEST(DenseOrderExamples, TellOrdersApart) {
    for (const OrderExample& ex : order_examples()) {
        SCOPED_TRACE(ex.name);
        // Passes over the row instead of skipping the test, so the remaining rows still run; the
        // skip is reported after the loop.
        if (ex.needs_avx512 && !ostrel_test::cpu_has_avx512()) continue;
        EXPECT_TRUE(same_float(ex.want, ex.call(ex.a.data(), ex.b.data())));
    }
    if (!ostrel_test::cpu_has_avx512()) GTEST_SKIP() << "CPU lacks AVX-512 F/DQ/CD/BW/VL: the 512-bit rows did not run";
}

// The two-element squared distance is one unit in the last place above the 128-bit kernel's result.
TEST(DenseOrderExamples, L2PairIsOneUlpAboveFusedForm) {
    const float a[] = {0.1f, 0.2f}, b[] = {0.0f, 0.0f};
    // Length 2 goes to the two-element form despite the preference for 512, so no AVX-512 check is
    // needed.
    const float pair = euclidean_f32(512, a, 0, b, 0, 2);
    const float fused = euclidean_f32_128(a, 0, b, 0, 2);
    // For positive finite floats, adding 1 to the bit pattern gives the next larger float.
    EXPECT_EQ(ostrel_test::bits(pair), ostrel_test::bits(fused) + 1) << std::hexfloat << pair << " vs " << fused;
}

// Slices against PROT_NONE pages: a read of one float beyond the slice end, or before its start with
// a negative offset, faults. Lengths <= 0 get pointers into the guard itself.
class DenseMemoryBounds : public ::testing::TestWithParam<Target> {};

TEST_P(DenseMemoryBounds, ReadsOnlyTheSlices) {
    const Target& t = GetParam();
    if (t.needs_avx512()) OSTREL_SKIP_WITHOUT_AVX512();
    // One region per operand, so an overrun of one slice meets a guard page and not the other
    // operand's data.
    ostrel_test::GuardedRegion ra(4096), rb(4096);
    FloatSource source(7);
    const std::vector<float> values = source.vector(128);
    // Length 2 suits every target, the 64-bit kernel included; the others meet it a second time in
    // the loop, which does no harm.
    std::vector<int32_t> lengths = {2};
    if (!(t.width == 64 && !t.dispatcher))
        for (int32_t n = -2; n <= 40; ++n) lengths.push_back(n);
    for (int32_t n : lengths) {
        // Clamped before the conversion, as a negative n would wrap to a huge size_t.
        const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
        // Ending at the trailing guard, offsets 0 and 3.
        const float* a_end = ra.place_at_end(values.data(), count);
        const float* b_end = rb.place_at_end(values.data() + 1, count);
        // Computed once per length and reused for all three placements, since the slices hold the
        // same values each time.
        const float want = t.family->reference(t.reference_width(n), a_end, 0, b_end, 0, n);
        EXPECT_TRUE(same_float(want, t.call(a_end, 0, b_end, 0, n))) << "length " << n;
        // Base and offset cancel out to the same slice, so this checks that the offset is applied
        // before anything is read.
        EXPECT_TRUE(same_float(want, t.call(a_end - 3, 3, b_end - 3, 3, n))) << "length " << n;
        // Starting at the leading guard, reached through negative offsets.
        const float* a_begin = ra.place_at_begin(values.data(), count);
        const float* b_begin = rb.place_at_begin(values.data() + 1, count);
        // The offsets differ on purpose: using -9 for a would start four floats before its slice,
        // inside the guard page.
        EXPECT_TRUE(same_float(want, t.call(a_begin + 5, -5, b_begin + 9, -9, n))) << "length " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(AllWidths, DenseMemoryBounds, ::testing::ValuesIn(all_targets()), target_name);

}  // namespace
