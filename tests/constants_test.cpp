// The processor check's decision table, the check against the test's own oracle, and the four vectors.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cpu/avx512_support.h"
#include "ostrel_simd.h"
#include "support/test_support.h"

namespace {

using ostrel_simd::detail::CpuidResult;

// Register values as a processor and OS would report them; records which queries were made.
struct FakeProbe {
    uint32_t max_leaf, leaf7_ebx, leaf1_ecx;
    uint64_t xcr0;
    // The log lives outside the probe because both queries are const; it also stays readable after
    // the temporary probe is gone.
    std::vector<uint32_t>* queried;
    CpuidResult cpuid(uint32_t leaf) const {
        queried->push_back(leaf);
        // Results are in the order EAX, EBX, ECX, EDX; leaf 0 reports the highest basic leaf in
        // EAX.
        if (leaf == 0) return {max_leaf, 0, 0, 0};
        if (leaf == 7) return {0, leaf7_ebx, 0, 0};
        if (leaf == 1) return {0, 0, leaf1_ecx, 0};
        ADD_FAILURE() << "unexpected CPUID leaf " << leaf;
        return {};
    }
    uint64_t xgetbv0() const {
        // Cannot be mistaken for a leaf, as the only leaves answered are 0, 1 and 7.
        queried->push_back(0xdeadu);  // marks the XGETBV
        return xcr0;
    }
};

// Feature bits in EBX of CPUID leaf 7; each name stands for the AVX-512 subset of that name.
constexpr uint32_t F = 1u << 16, DQ = 1u << 17, CD = 1u << 28, BW = 1u << 30, VL = 1u << 31;
constexpr uint32_t kAllFive = F | DQ | CD | BW | VL;
// Bit 27 of leaf 1's ECX: the OS has enabled XGETBV, which faults as an invalid opcode without it.
constexpr uint32_t kOsxsave = 1u << 27;
// In bit order: SSE, AVX, opmask, the upper halves of ZMM0-15, and ZMM16-31. The OS must save all
// five, so the table clears several of them in turn.
constexpr uint64_t kZmmState = 0xe6;  // XCR0 bits 1, 2, 5, 6, 7

struct CheckCase {
    const char* name;
    uint32_t max_leaf, leaf7_ebx, leaf1_ecx;
    uint64_t xcr0;
    bool want;
    // False where the highest leaf is below 7: Intel processors answer a leaf beyond the highest
    // with the data of the highest basic one, so its EBX must not be taken for feature flags.
    bool leaf7_queried;
};

TEST(CompatibilityDecision, TableOfRegisterValues) {
    const CheckCase cases[] = {
        {"all five flags, OS enables zmm state", 7, kAllFive, kOsxsave, kZmmState, true, true},
        {"other EBX bits are ignored", 0x20, 0xffffffffu, 0xffffffffu, ~0ull, true, true},
        {"other leaf-7 bits set, five set", 13, kAllFive | 0x0fu | (1u << 21), kOsxsave, kZmmState | 0x1, true, true},
        {"highest leaf 6: leaf 7 absent", 6, kAllFive, kOsxsave, kZmmState, false, false},
        {"highest leaf 0", 0, kAllFive, kOsxsave, kZmmState, false, false},
        {"no F", 7, kAllFive & ~F, kOsxsave, kZmmState, false, true},
        {"no DQ", 7, kAllFive & ~DQ, kOsxsave, kZmmState, false, true},
        {"no CD", 7, kAllFive & ~CD, kOsxsave, kZmmState, false, true},
        {"no BW", 7, kAllFive & ~BW, kOsxsave, kZmmState, false, true},
        {"F, DQ, CD, BW but no VL", 7, kAllFive & ~VL, kOsxsave, kZmmState, false, true},
        {"no flags at all", 7, 0, kOsxsave, kZmmState, false, true},
        {"flags set, OSXSAVE clear", 7, kAllFive, 0, kZmmState, false, true},
        {"flags set, OS saves only SSE/AVX state", 7, kAllFive, kOsxsave, 0x6, false, true},
        {"flags set, no opmask state", 7, kAllFive, kOsxsave, kZmmState & ~0x20ull, false, true},
        {"flags set, no ZMM_Hi256 state", 7, kAllFive, kOsxsave, kZmmState & ~0x40ull, false, true},
        {"flags set, no Hi16_ZMM state", 7, kAllFive, kOsxsave, kZmmState & ~0x80ull, false, true},
        {"flags set, no SSE state", 7, kAllFive, kOsxsave, kZmmState & ~0x2ull, false, true},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> queried;
        EXPECT_EQ(c.want, ostrel_simd::detail::avx512_usable(FakeProbe{c.max_leaf, c.leaf7_ebx, c.leaf1_ecx, c.xcr0, &queried}));
        EXPECT_EQ(queried.front(), 0u) << "leaf 0 is read first";
        // Checks the path as well as the verdict: with highest leaf 6 a false result is not
        // enough, leaf 7 must not have been asked for at all.
        EXPECT_EQ(c.leaf7_queried, std::find(queried.begin(), queried.end(), 7u) != queried.end());
        const bool xgetbv_ran = std::find(queried.begin(), queried.end(), 0xdeadu) != queried.end();
        // Does not require XGETBV to run, since a missing feature flag may settle the answer
        // earlier; it only forbids running it while OSXSAVE is clear.
        if (xgetbv_ran) {
            EXPECT_TRUE(c.leaf1_ecx & kOsxsave) << "XGETBV only after OSXSAVE";
        }
    }
}

TEST(CompatibilityCheck, AgreesWithCompilerRuntime) {
    EXPECT_EQ(ostrel_test::cpu_has_avx512(), check_compatibility());
    // Repeated calls must agree.
    EXPECT_EQ(check_compatibility(), check_compatibility());
}

struct VectorCase {
    const char* name;
    const void* address;
    unsigned char filled[64];
};

std::vector<VectorCase> vector_cases() {
    std::vector<VectorCase> v = {{"initialIndexRegister", initialIndexRegister, {}},
                                 {"indexIncrement", indexIncrement, {}},
                                 {"maskSeventhBit", maskSeventhBit, {}},
                                 {"maskEighthBit", maskEighthBit, {}}};
    for (int k = 0; k < 16; ++k) {
        // Little-endian bytes of the 32-bit value k - 16: k = 0 gives 0xfffffff0, which is -16,
        // and k = 15 gives 0xffffffff, which is -1.
        const unsigned char index[4] = {static_cast<unsigned char>(0xf0 + k), 0xff, 0xff, 0xff};
        std::memcpy(v[0].filled + 4 * k, index, 4);
        const unsigned char sixteen[4] = {0x10, 0, 0, 0};
        std::memcpy(v[1].filled + 4 * k, sixteen, 4);
    }
    for (int k = 0; k < 32; ++k) {
        // Each 16-bit lane holds the mask in its low byte, at offset 2 * k; the high byte keeps
        // the zero it was initialized with.
        v[2].filled[2 * k] = 0x40;
        v[3].filled[2 * k] = 0x80;
    }
    return v;
}

// Filled with the exact bytes on a capable CPU, 64 zero bytes elsewhere; a second initialization
// stores the same bytes; every vector sits on a 64-byte boundary.
TEST(ConstantVectors, BytesAlignmentAndIdempotence) {
    static const unsigned char zeros[64] = {};
    // Round 0 sees the vectors before this test has called initialize_constants, round 1 sees them
    // after one explicit call.
    for (int round = 0; round < 2; ++round) {
        for (const VectorCase& c : vector_cases()) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(c.address) % 64);
            const unsigned char* want = ostrel_test::cpu_has_avx512() ? c.filled : zeros;
            EXPECT_EQ(0, std::memcmp(want, c.address, 64)) << "round " << round;
        }
        initialize_constants();
    }
    // The comparisons above read 64 bytes from each address, so the declared arrays have to be
    // that large.
    EXPECT_EQ(64u, sizeof initialIndexRegister);
    EXPECT_EQ(64u, sizeof maskEighthBit);
}

}  // namespace
