// The reciprocal emulation (scalar rcp14_f32 and 8-lane rcp14_f32x8) against vrcp14ps over every one of
// the 2^32 inputs, in 16 cases of 2^28 consecutive bit patterns (so ctest runs them side by side), and a
// table of the instruction's results measured on an AVX-512 CPU, which runs on any CPU (the AVX2 form
// where AVX2 and FMA are present).
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "ext/backends/rcp14.h"
#include "ext/backends/rcp14_avx2.h"
#include "support/bits.h"
#include "support/rcp14_instruction.h"

namespace {

using ostrel_simd::ext::rcp14_bits_u32;

bool cpu_has_avx2_fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

__attribute__((target("avx2,fma"))) uint32_t rcp14_avx2_bits(uint32_t x, int lane) {
    alignas(32) uint32_t in[8] = {0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u,
                                  0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u};
    alignas(32) uint32_t out[8];
    in[lane] = x;
    const __m256 x_f32x8 = _mm256_load_ps(reinterpret_cast<const float*>(in));
    _mm256_store_ps(reinterpret_cast<float*>(out), ostrel_simd::ext::rcp14_f32x8(x_f32x8));
    return out[lane];
}

struct Known {
    const char* name;
    uint32_t input, result;  // bits; results read from vrcp14ps on Zen 4
};

constexpr Known kKnown[] = {
    {"plus_zero", 0x00000000u, 0x7F800000u},
    {"minus_zero", 0x80000000u, 0xFF800000u},
    {"plus_inf", 0x7F800000u, 0x00000000u},
    {"minus_inf", 0xFF800000u, 0x80000000u},
    {"quiet_nan", 0x7FC00000u, 0x7FC00000u},
    {"signalling_nan_payload", 0x7F800001u, 0x7FC00001u},
    {"negative_signalling_nan", 0xFFA12345u, 0xFFE12345u},
    {"all_ones_nan", 0xFFFFFFFFu, 0xFFFFFFFFu},
    {"one", 0x3F800000u, 0x3F800000u},
    {"minus_two", 0xC0000000u, 0xBF000000u},
    {"two_to_minus_126", 0x00800000u, 0x7E800000u},
    {"smallest_normal_plus_ulp", 0x00800001u, 0x7E7FFE00u},
    {"largest_exponent_with_normal_results", 0x7E000001u, 0x00FFFE00u},     // biased exponent 252
    {"largest_below_two_to_126", 0x7E7FFFFFu, 0x00800000u},                 // the smallest normal result
    {"two_to_126", 0x7E800000u, 0x00800000u},                              // exponent 253, a power of two
    {"two_to_127", 0x7F000000u, 0x00400000u},                  // subnormal result, exact
    {"one_plus_ulp", 0x3F800001u, 0x3F7FFE00u},                // top 16 fraction bits 0, low part not
    {"one_plus_two_to_minus_16", 0x3F800080u, 0x3F7FFD00u},
    {"one_and_a_quarter", 0x3FA00000u, 0x3F4CCB80u},
    {"just_below_two", 0x3FFFFFFFu, 0x3F000000u},              // rounds to exactly 0.5
    {"minus_just_below_two", 0xBFFFFF80u, 0xBF000000u},
    {"just_above_two", 0x40000001u, 0x3EFFFE00u},
    {"largest_subnormal", 0x007FFFFFu, 0x7E800000u},
    {"subnormal_two_to_minus_127", 0x00400000u, 0x7F000000u},
    {"subnormal_just_above_two_to_minus_127", 0x00400001u, 0x7EFFFE00u},
    {"subnormal_just_above_two_to_minus_128", 0x00200001u, 0x7F7FFE00u},  // the largest finite result
    {"subnormal_two_to_minus_128", 0x00200000u, 0x7F800000u},             // 2^128 overflows
    {"subnormal_below_two_to_minus_128", 0x001FFFFFu, 0x7F800000u},
    {"smallest_subnormal", 0x00000001u, 0x7F800000u},
    {"minus_smallest_subnormal", 0x80000001u, 0xFF800000u},
    {"subnormal_result", 0x7E800001u, 0x007FFF00u},
    {"largest_finite", 0x7F7FFFFFu, 0x00200000u},
    {"minus_largest_finite", 0xFF7FFFFFu, 0x80200000u},
};

void PrintTo(const Known& k, std::ostream* os) { *os << k.name; }

class Rcp14Known : public testing::TestWithParam<Known> {};

TEST_P(Rcp14Known, Scalar) {
    const Known& k = GetParam();
    EXPECT_EQ(k.result, rcp14_bits_u32(k.input)) << std::hex << "input 0x" << k.input;
    EXPECT_EQ(k.result, ostrel_test::bits(ostrel_simd::ext::rcp14_f32(ostrel_test::from_bits(k.input))))
        << std::hex << "input 0x" << k.input;
}

// In each lane, beside 1.0 in the others (so a normal value takes the short form, a special one the other).
TEST_P(Rcp14Known, Avx2EveryLane) {
    if (!cpu_has_avx2_fma()) GTEST_SKIP() << "CPU lacks AVX2/FMA";
    const Known& k = GetParam();
    for (int lane = 0; lane < 8; ++lane)
        EXPECT_EQ(k.result, rcp14_avx2_bits(k.input, lane)) << std::hex << "input 0x" << k.input << ", lane " << lane;
}

// The values above are the instruction's own, where it runs.
TEST_P(Rcp14Known, Instruction) {
    if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "CPU lacks AVX-512 F";
    const Known& k = GetParam();
    uint32_t in[16], out[16];
    for (uint32_t& x : in) x = k.input;
    ostrel_test::rcp14_instruction_bits_x16(in, out);
    EXPECT_EQ(k.result, out[0]) << std::hex << "input 0x" << k.input;
}

INSTANTIATE_TEST_SUITE_P(Values, Rcp14Known, testing::ValuesIn(kKnown),
                         [](const testing::TestParamInfo<Known>& info) { return std::string(info.param.name); });

// Every input whose top 4 bits are GetParam(): sign and the top 3 exponent bits.
class Rcp14Sweep : public testing::TestWithParam<uint32_t> {};

// The first disagreement of one form with the instruction over a range, and how many there were.
struct Mismatches {
    uint64_t count = 0;
    uint32_t input = 0, want = 0, got = 0;
    void note(uint32_t x, uint32_t w, uint32_t g) {
        if (w == g) return;
        if (count++ == 0) input = x, want = w, got = g;
    }
};

std::ostream& operator<<(std::ostream& os, const Mismatches& m) {
    return os << m.count << " mismatches, the first at input 0x" << std::hex << m.input << ": instruction 0x" << m.want
              << ", emulation 0x" << m.got << std::dec;
}

// 8 lanes x0 .. x0 + 7 through an 8-lane form.
template <__m256 (*Form)(__m256)>
__attribute__((target("avx2,fma"))) void run_x8(uint32_t x0, uint32_t* out) {
    const __m256i x_i32x8 =
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(x0)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_castps_si256(Form(_mm256_castsi256_ps(x_i32x8))));
}

// The scalar form, the 8-lane form and the 8-lane form's path for any input, each on every input.
void expect_range_matches(uint32_t first, uint64_t count) {
    Mismatches scalar, avx2, avx2_any;
    uint32_t want[16], got[16], got_any[16];
    for (uint64_t i = 0; i < count; i += 16) {
        const uint32_t x0 = first + static_cast<uint32_t>(i);
        ostrel_test::rcp14_instruction_bits_from(x0, want);
        for (uint32_t half = 0; half < 16; half += 8) {
            run_x8<ostrel_simd::ext::rcp14_f32x8>(x0 + half, got + half);
            run_x8<ostrel_simd::ext::rcp14_detail::rcp14_any_f32x8>(x0 + half, got_any + half);
        }
        for (uint32_t l = 0; l < 16; ++l) {
            scalar.note(x0 + l, want[l], rcp14_bits_u32(x0 + l));
            avx2.note(x0 + l, want[l], got[l]);
            avx2_any.note(x0 + l, want[l], got_any[l]);
        }
    }
    EXPECT_EQ(0u, scalar.count) << "scalar: " << scalar;
    EXPECT_EQ(0u, avx2.count) << "avx2: " << avx2;
    EXPECT_EQ(0u, avx2_any.count) << "avx2, path for any input: " << avx2_any;
}

TEST_P(Rcp14Sweep, EveryInputMatchesInstruction) {
    if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "CPU lacks AVX-512 F";
    expect_range_matches(GetParam() << 28, uint64_t{1} << 28);
}

INSTANTIATE_TEST_SUITE_P(TopFourBits, Rcp14Sweep, testing::Range(0u, 16u), [](const testing::TestParamInfo<uint32_t>& info) {
    char name[32];
    std::snprintf(name, sizeof name, "from_0x%x0000000", info.param);
    return std::string(name);
});

}  // namespace
