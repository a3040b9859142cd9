// The ext library on aarch64: the path chosen at load, and results that do not depend on the host's
// floating-point modes (flush-to-zero, directed rounding, default-NaN mode): each call runs in the
// default modes and leaves the host's FPCR as it was. The bits themselves are compared with the x86-64
// build's by the corpus test (tests/corpus).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel_simd_ext.h"

namespace {

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

float from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

uint64_t read_fpcr() {
    uint64_t v;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
    return v;
}

void write_fpcr(uint64_t v) { __asm__ __volatile__("msr fpcr, %0" : : "r"(v) : "memory"); }

TEST(Aarch64Path, NeonUnlessScalarIsRequested) {
    const char* requested = std::getenv("OSTREL_SIMD_EXT_PATH");
    const bool scalar = requested != nullptr && std::string(requested) == "scalar";
    EXPECT_EQ(scalar ? OSTREL_EXT_PATH_SCALAR : OSTREL_EXT_PATH_NEON, ostrel_ext_path())
        << "OSTREL_SIMD_EXT_PATH=" << (requested ? requested : "(unset)");
    EXPECT_STREQ(scalar ? "scalar" : "neon", ostrel_ext_path_name());
}

// Inputs whose results a non-default mode would change: subnormal inputs and products (flush-to-zero),
// inexact sums (rounding), a NaN operand (default NaN). Built once, in the default modes.
struct Inputs {
    std::vector<float> a, b, table;
    std::vector<uint8_t> codes;
    Inputs() : a(300), b(300), table(16 * 256), codes(16) {
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = from_bits(static_cast<uint32_t>(0x00012345u * (i + 1)) & 0x807fffffu);  // subnormal
            b[i] = 1.0f + static_cast<float>(i) * 0x1.5p-9f;
        }
        a[77] = from_bits(0x7fc01234u);  // a NaN with a payload, only in the longest rows
        for (size_t i = 0; i < table.size(); ++i) table[i] = b[i % b.size()] * 0x1p-140f;  // subnormal entries
        for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(37 * i + 200);
    }
};

// The output bits of a few calls of each family.
std::vector<uint32_t> outputs_of_every_family(const Inputs& in) {
    std::vector<uint32_t> out;
    for (int32_t n : {2, 5, 16, 33, 100}) {
        out.push_back(bits(ostrel_dot_product_f32(512, in.a.data(), 0, in.b.data(), 0, n)));
        out.push_back(bits(ostrel_euclidean_f32(256, in.a.data(), 1, in.b.data(), 0, n)));
    }
    out.push_back(bits(ostrel_dot_product_f32(512, in.a.data(), 0, in.b.data(), 0, 300)));
    out.push_back(bits(ostrel_assemble_and_sum_f32_512(in.table.data(), 256, in.codes.data(), 0, 16)));
    out.push_back(bits(ostrel_pq_decoded_cosine_similarity_f32_512(in.codes.data(), 0, 16, 256, in.table.data(),
                                                                   in.table.data(), 0x1p-30f)));
    std::vector<uint8_t> blocks(32 * 3);
    std::vector<uint16_t> quantized(256 * 3);
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(91 * i + 7);
    for (size_t i = 0; i < quantized.size(); ++i) quantized[i] = static_cast<uint16_t>(40503u * i);
    float scores[32];
    for (float delta : {0x1p-135f, 0x1.3p-20f}) {  // subnormal and inexact dequantized values
        ostrel_bulk_quantized_shuffle_dot_f32_512(blocks.data(), 3, quantized.data(), scores, delta, 0x1p-140f);
        for (float f : scores) out.push_back(bits(f));
        ostrel_bulk_quantized_shuffle_euclidean_f32_512(blocks.data(), 3, quantized.data(), scores, delta, -1.0f);
        for (float f : scores) out.push_back(bits(f));
        ostrel_bulk_quantized_shuffle_cosine_f32_512(blocks.data(), 3, quantized.data(), quantized.data(), scores,
                                                     delta, 0.0f, delta, 0x1p-140f, 3.0f);
        for (float f : scores) out.push_back(bits(f));
    }
    std::vector<float> row(64);
    ostrel_calculate_partial_sums_euclidean_f32_512(in.a.data(), 0, 4, 64, in.b.data(), 3, row.data());
    for (float f : row) out.push_back(bits(f));
    return out;
}

struct FpcrCase {
    const char* name;
    uint64_t bits;
};

// FZ (24), RMode (23:22: 1 toward +inf, 2 toward -inf, 3 toward zero), DN (25).
const FpcrCase kHostModes[] = {
    {"flush_to_zero", 1ull << 24},
    {"toward_plus_infinity", 1ull << 22},
    {"toward_minus_infinity", 2ull << 22},
    {"toward_zero", 3ull << 22},
    {"default_nan", 1ull << 25},
    {"flush_to_zero_toward_zero_default_nan", (1ull << 24) | (3ull << 22) | (1ull << 25)},
};

class Aarch64HostModes : public ::testing::TestWithParam<FpcrCase> {};

TEST_P(Aarch64HostModes, GiveTheDefaultModesBitsAndAreRestored) {
    const uint64_t host = read_fpcr();
    ASSERT_EQ(host & ((1ull << 26) | (1ull << 25) | (1ull << 24) | (3ull << 22) | (1ull << 19)), 0u)
        << "the test starts in the default modes";
    const Inputs inputs;
    const std::vector<uint32_t> want = outputs_of_every_family(inputs);

    const uint64_t changed = host | GetParam().bits;
    write_fpcr(changed);
    // The mode is in force here (so the comparison below is not vacuous): a subnormal product flushes
    // under FZ, and 1 + 2^-30 rounds up under round toward +inf. The volatile stores keep both
    // operations between the two FPCR writes.
    volatile float tiny = 0x1p-70f, one = 1.0f, small = 0x1p-30f;
    volatile float product = tiny * tiny;
    volatile float sum = one + small;
    const std::vector<uint32_t> got = outputs_of_every_family(inputs);
    const uint64_t after = read_fpcr();
    write_fpcr(host);

    if (GetParam().bits & (1ull << 24)) {
        EXPECT_EQ(bits(product), 0u) << "FZ did not take effect";
    }
    if ((GetParam().bits >> 22 & 3u) == 1u) {
        EXPECT_EQ(bits(sum), bits(1.0f) + 1u) << "RMode did not take effect";
    }
    EXPECT_EQ(after, changed) << "the host's FPCR was not restored";
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(want[i], got[i]) << "output " << i << std::hex << ": 0x" << want[i] << " vs 0x" << got[i];
}

INSTANTIATE_TEST_SUITE_P(Modes, Aarch64HostModes, ::testing::ValuesIn(kHostModes),
                         [](const ::testing::TestParamInfo<FpcrCase>& info) { return std::string(info.param.name); });

}  // namespace
