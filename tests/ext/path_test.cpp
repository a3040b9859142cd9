// The path chosen at load: the forced one when this CPU runs it, else the best one; names match.
#include <string>

#include "ext_support.h"

namespace {

using namespace ostrel_ext_test;

TEST(ExtPath, IsTheRequestedOneWhenSupportedElseTheBest) {
    const int32_t best = best_path();
    const int32_t requested = requested_path();
    // Path ids grow with what the CPU must offer (scalar 0, avx2 1, avx512 2, avx512vnni 4), so
    // requested <= best means the request can run. An unset or unknown name is -1 and falls to
    // best; avx512 asked of a CPU whose best is avx2 gives 1.
    const int32_t want = requested >= 0 && requested <= best ? requested : best;
    EXPECT_EQ(want, ostrel_ext_path()) << "OSTREL_SIMD_EXT_PATH=" << (std::getenv("OSTREL_SIMD_EXT_PATH") ?: "(unset)");
    EXPECT_STREQ(ostrel_simd::ext::path_name(want), ostrel_ext_path_name());
    // The skip follows the checks, so the fallback is still tested on a CPU that cannot run the
    // request.
    if (requested > best) GTEST_SKIP() << "this CPU cannot run the requested path " << ostrel_simd::ext::path_name(requested);
}

// The choice as a function of CPUID and XCR0 values.
struct FakeProbe {
    uint32_t highest_leaf, leaf1_ecx, leaf7_ebx;
    uint64_t xcr0;
    uint32_t leaf7_ecx = 0;
    // Registers come in the order EAX, EBX, ECX, EDX. A leaf other than 0 and 1 is answered with
    // leaf 7's values even when highest_leaf is lower, so the "no leaf 7" row passes only if
    // best_path heeds the highest leaf.
    ostrel_simd::detail::CpuidResult cpuid(uint32_t leaf) const {
        if (leaf == 0) return {highest_leaf, 0, 0, 0};
        if (leaf == 1) return {0, 0, leaf1_ecx, 0};
        return {0, leaf7_ebx, leaf7_ecx, 0};
    }
    uint64_t xgetbv0() const { return xcr0; }
};

struct ProbeCase {
    const char* name;
    FakeProbe probe;
    int32_t want;
};

TEST(ExtPath, BestPathFollowsCpuidAndOsState) {
    // Leaf 1 ECX bits, in the order written: OSXSAVE, AVX, FMA, F16C.
    constexpr uint32_t kAvxFma = (1u << 27) | (1u << 28) | (1u << 12) | (1u << 29);
    constexpr uint32_t kAvx2 = 1u << 5;
    // Leaf 7 EBX bits, in the order written: AVX-512 F, DQ, CD, BW, VL.
    constexpr uint32_t k512 = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
    // XCR0 bits 0 to 2 are x87, SSE and YMM state; 0xe7 adds bits 5 to 7, the mask registers and
    // ZMM state. The 0x3 used below lacks YMM state.
    constexpr uint64_t kYmm = 0x7, kZmm = 0xe7;
    constexpr uint32_t kVnni = 1u << 11, kPopcnt = 1u << 14;
    // The rows take features away from the first one. A row with only four probe values leaves
    // leaf7_ecx at 0, so neither VNNI nor VPOPCNTDQ is present.
    const ProbeCase cases[] = {
        {"everything", {13, kAvxFma, kAvx2 | k512, kZmm, kVnni | kPopcnt}, OSTREL_EXT_PATH_AVX512VNNI},
        {"AVX-512 without VNNI, VPOPCNTDQ", {13, kAvxFma, kAvx2 | k512, kZmm}, OSTREL_EXT_PATH_AVX512},
        {"VNNI without VPOPCNTDQ", {13, kAvxFma, kAvx2 | k512, kZmm, kVnni}, OSTREL_EXT_PATH_AVX512},
        {"VPOPCNTDQ without VNNI", {13, kAvxFma, kAvx2 | k512, kZmm, kPopcnt}, OSTREL_EXT_PATH_AVX512},
        {"VNNI, VPOPCNTDQ without ZMM state", {13, kAvxFma, kAvx2 | k512, kYmm, kVnni | kPopcnt}, OSTREL_EXT_PATH_AVX2},
        {"no ZMM state saved", {13, kAvxFma, kAvx2 | k512, kYmm}, OSTREL_EXT_PATH_AVX2},
        {"AVX-512 without VL", {13, kAvxFma, kAvx2 | (k512 & ~(1u << 31)), kZmm}, OSTREL_EXT_PATH_AVX2},
        {"Haswell", {13, kAvxFma, kAvx2, kYmm}, OSTREL_EXT_PATH_AVX2},
        {"no FMA", {13, kAvxFma & ~(1u << 12), kAvx2 | k512, kZmm}, OSTREL_EXT_PATH_SCALAR},
        {"no F16C", {13, kAvxFma & ~(1u << 29), kAvx2 | k512, kZmm}, OSTREL_EXT_PATH_SCALAR},
        {"no OSXSAVE", {13, kAvxFma & ~(1u << 27), kAvx2 | k512, kZmm}, OSTREL_EXT_PATH_SCALAR},
        {"no YMM state saved", {13, kAvxFma, kAvx2 | k512, 0x3}, OSTREL_EXT_PATH_SCALAR},
        {"no AVX2", {13, kAvxFma, k512, kZmm}, OSTREL_EXT_PATH_SCALAR},
        {"no leaf 7", {6, kAvxFma, kAvx2 | k512, kZmm}, OSTREL_EXT_PATH_SCALAR},
        {"no leaf 1", {0, kAvxFma, kAvx2 | k512, kZmm}, OSTREL_EXT_PATH_SCALAR},
    };
    for (const ProbeCase& c : cases) EXPECT_EQ(c.want, ostrel_simd::ext::best_path(c.probe)) << c.name;
}

// A request that is not used (unknown, or above the best path) is said once on stderr, naming the
// value and the path used instead.
TEST(ExtPath, RequestLowersOnlyToAKnownSupportedPath) {
    using ostrel_simd::ext::chosen_path;
    using ostrel_simd::ext::request_note;
    constexpr const char* kUnknown = "' is not one of scalar, avx2, avx512, avx512vnni; using ";
    constexpr const char* kAbove = "' is a path this CPU cannot run; using ";
    struct {
        int32_t best;
        const char* requested;
        int32_t want;
        const char* note;  // null: no note
    } const cases[] = {
        {2, nullptr, 2, nullptr}, {2, "scalar", 0, nullptr}, {2, "avx2", 1, nullptr}, {2, "avx512", 2, nullptr},
        {4, "avx512", 2, nullptr}, {4, "avx512vnni", 4, nullptr}, {2, "avx512vnni", 2, kAbove},
        {1, "avx512", 1, kAbove}, {0, "avx2", 0, kAbove},    {2, "", 2, kUnknown},    {2, "AVX2", 2, kUnknown},
        {2, "avx", 2, kUnknown},  {2, "avx22", 2, kUnknown}, {2, "scalar ", 2, kUnknown}, {1, "neon", 1, kUnknown},
    };
    for (const auto& c : cases) {
        const std::string value = c.requested ? c.requested : "null";
        EXPECT_EQ(c.want, chosen_path(c.best, c.requested)) << c.best << " " << value;
        char note[256];
        const int32_t length = request_note(c.best, c.requested, note, sizeof note);
        if (c.note == nullptr) {
            EXPECT_EQ(length, 0) << value;
        } else {
            // The string is built from the returned length, so a length that counted the
            // terminating zero would fail here.
            EXPECT_EQ(std::string(note, static_cast<size_t>(length)),
                      "ostrel_simd_ext: OSTREL_SIMD_EXT_PATH='" + value + c.note + ostrel_simd::ext::path_name(c.want) + "\n");
        }
    }
    // A long value is cut, and the line still ends.
    const std::string long_value(500, 'x');
    // Of the 500 characters 64 are kept, so the path name and the newline still fit in the 256
    // bytes.
    char note[256];
    const int32_t length = request_note(2, long_value.c_str(), note, sizeof note);
    EXPECT_EQ(std::string(note, static_cast<size_t>(length)),
              "ostrel_simd_ext: OSTREL_SIMD_EXT_PATH='" + std::string(64, 'x') + kUnknown + "avx512\n");
}

}  // namespace
