// The 32-neighbour bulk scorers on the path in use against the core (on an AVX-512 machine) or the
// exact-order model (with the ext library's 14-bit reciprocal, itself checked against the instruction
// by rcp14_test): random and saturating tables, subspace counts <= 0, odd addresses, special scales.
#include <cmath>
#include <cstring>
#include <vector>

#include "ext/backends/rcp14.h"
#include "ext_support.h"
#include "reference/bulk_families.h"

namespace {

using namespace ostrel_ext_test;
using ostrel_ref::Dequantization;

using ExtFn = void (*)(const uint8_t*, int32_t, const uint16_t*, const uint16_t*, float*, const Dequantization&);

// The ext scorers in the order of ostrel_ref::kBulkScorers.
const ExtFn kExtScorers[] = {
    [](const uint8_t* c, int32_t n, const uint16_t* p, const uint16_t*, float* s, const Dequantization& d) {
        // The three lambdas share one signature so that a test can pick a scorer by index. This
        // one and the euclidean one drop the magnitude table, which only the cosine entry point
        // takes.
        ostrel_bulk_quantized_shuffle_dot_f32_512(c, n, p, s, d.delta, d.base);
    },
    [](const uint8_t* c, int32_t n, const uint16_t* p, const uint16_t*, float* s, const Dequantization& d) {
        ostrel_bulk_quantized_shuffle_euclidean_f32_512(c, n, p, s, d.delta, d.base);
    },
    [](const uint8_t* c, int32_t n, const uint16_t* p, const uint16_t* m, float* s, const Dequantization& d) {
        ostrel_bulk_quantized_shuffle_cosine_f32_512(c, n, p, m, s, d.delta, d.base, d.magnitude_delta,
                                                     d.magnitude_base, d.query_magnitude_squared);
    },
};

// The model's 32 scores (masks as documented; the reciprocal from the ext emulation).
void model_scores(const ostrel_ref::BulkScorer& scorer, const uint8_t* codes, int32_t n, const uint16_t* partials,
                  const uint16_t* magnitudes, const Dequantization& d, float* scores) {
    const ostrel_ref::MaskLanes masks = ostrel_ref::documented_masks();
    // The magnitude sums start at zero because the loop below passes them to the scorer even when
    // it has one table and nothing fills them.
    uint16_t sums[32], magnitude_sums[32] = {};
    ostrel_ref::quantized_sums(codes, n, partials, masks, sums);
    if (scorer.tables == 2) ostrel_ref::quantized_sums(codes, n, magnitudes, masks, magnitude_sums);
    for (int j = 0; j < 32; ++j) {
        // The euclidean scorer is recognised by address, so the argument must be the object itself
        // and not a copy. It skips scorer.score so that the ext reciprocal can be passed in.
        if (&scorer == &ostrel_ref::kBulkEuclidean)
            scores[j] = ostrel_ref::euclidean_score(sums[j], d, ostrel_simd::ext::rcp14_f32);
        else
            scores[j] = scorer.score(sums[j], magnitude_sums[j], d);
    }
}

// Odd byte addresses for codes and tables (the scorers require no alignment).
struct Buffers {
    // Per subspace there are 32 codes, one for each neighbour, and 256 two-byte table entries,
    // hence 512 bytes. The extra byte makes room for the shift to an odd address.
    std::vector<unsigned char> codes, partials, magnitudes;
    Buffers(size_t n, uint32_t seed, uint16_t low, uint16_t high)
        : codes(32 * n + 1), partials(512 * n + 1), magnitudes(512 * n + 1) {
        PayloadSource source(seed, false);
        for (unsigned char& c : codes) c = static_cast<unsigned char>(source.uniform(256));
        for (auto* table : {&partials, &magnitudes})
            for (size_t i = 0; i + 1 < table->size(); i += 2) {
                // Both ends are included. The span is computed in 32 bits because 65535 - 0 + 1 =
                // 65536 would become 0 in a uint16_t.
                const uint16_t v = static_cast<uint16_t>(low + source.uniform(uint32_t{high} - low + 1u));
                // The target address is odd, so the entry is copied bytewise instead of being
                // stored through a uint16_t pointer. The last i is 512 * n - 2, which fills the
                // final two bytes of the buffer.
                std::memcpy(table->data() + 1 + i, &v, 2);
            }
    }
    // These pointers skip the filler byte and stay valid only as long as the Buffers object lives.
    const uint8_t* code_ptr() const { return codes.data() + 1; }
    const uint16_t* partial_ptr() const { return reinterpret_cast<const uint16_t*>(partials.data() + 1); }
    const uint16_t* magnitude_ptr() const { return reinterpret_cast<const uint16_t*>(magnitudes.data() + 1); }
};

// The parameter indexes both kBulkScorers and kExtScorers, so the two arrays must keep the same
// order.
class ExtBulk : public ::testing::TestWithParam<int> {};

::testing::AssertionResult same_scores(bool is_core, const float* want, const float* got) {
    // Stops at the first differing neighbour and adds its index to the failure message.
    for (int j = 0; j < 32; ++j) {
        ::testing::AssertionResult r = same_result(is_core, want[j], got[j]);
        if (!r) return r << " neighbour " << j;
    }
    return ::testing::AssertionSuccess();
}

TEST_P(ExtBulk, MatchesCoreOverCountsTablesAndScales) {
    const ostrel_ref::BulkScorer& core = *ostrel_ref::kBulkScorers[GetParam()];
    const ExtFn ext = kExtScorers[GetParam()];
    const bool is_core = ostrel_test::cpu_has_avx512();
    struct TableKind {
        const char* name;
        // Inclusive entry range. With "small", 64 subspaces sum to at most 64 * 255 = 16320,
        // within 16 bits; with "saturating", three already reach at least 90000, beyond 65535.
        uint16_t low, high;
    } const kinds[] = {{"small", 0, 255}, {"wide", 0, 65535}, {"saturating", 30000, 65535}};
    const float nan_payload = from_bits(0x7fd12345u);
    const Dequantization scales[] = {
        {0.01f, -0.5f, 0.002f, 0.25f, 1.5f},
        {-3.0e-5f, 2.0f, 1.0e-4f, -1.0f, 0.5f},
        {0.0f, -1.0f, 0.0f, 0.0f, 1.0f},                  // v + 1 = 0: rcp14 gives inf, cosine 0 / 0
        {1.0e-38f, -0.0f, 1.0e-38f, 1.0e-39f, 1.0e-30f},  // subnormal products
        {INFINITY, 0.0f, -INFINITY, 1.0f, -2.0f},         // 0 * inf, negative square root
        {nan_payload, 1.0f, 1.0f, nan_payload, 1.0f},
    };
    for (const TableKind& kind : kinds) {
        for (int32_t n : {-1, 0, 1, 2, 3, 16, 17, 64, 300}) {
            // Counts of -1 and 0 still get buffers for one subspace, since a negative n would turn
            // into a huge size_t. The scorers below receive n itself.
            const Buffers b(static_cast<size_t>(std::max(n, 1)), static_cast<uint32_t>(n + 10), kind.low, kind.high);
            for (const Dequantization& d : scales) {
                float want[32], got[32];
                if (is_core)
                    core.call(b.code_ptr(), n, b.partial_ptr(), b.magnitude_ptr(), want, d);
                else
                    model_scores(core, b.code_ptr(), n, b.partial_ptr(), b.magnitude_ptr(), d, want);
                ext(b.code_ptr(), n, b.partial_ptr(), b.magnitude_ptr(), got, d);
                ASSERT_TRUE(same_scores(is_core, want, got))
                    << core.name << " " << kind.name << " n " << n << " delta " << d.delta;
            }
        }
    }
}

// More than 65536 subspaces of maximal entries: a 32-bit sum of them would wrap without the caps.
TEST_P(ExtBulk, LongSaturatedSumsDoNotWrap) {
    const ostrel_ref::BulkScorer& core = *ostrel_ref::kBulkScorers[GetParam()];
    const ExtFn ext = kExtScorers[GetParam()];
    const bool is_core = ostrel_test::cpu_has_avx512();
    // 65537 entries of 65535 add up to exactly 2^32 - 1, so one more passes the 32-bit range; here
    // the full total is 4299489210.
    const int32_t n = 65536 + 70;
    std::vector<uint8_t> codes(32 * static_cast<size_t>(n));
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37u);
    // With every entry equal, the codes cannot change a sum. The same table serves as partials and
    // magnitudes, so cosine gets long sums in both.
    std::vector<uint16_t> tables(256 * static_cast<size_t>(n), 0xFFFF);
    const Dequantization d{1.0e-5f, -0.25f, 2.0e-5f, 0.5f, 1.0f};
    float want[32], got[32];
    if (is_core)
        core.call(codes.data(), n, tables.data(), tables.data(), want, d);
    else
        model_scores(core, codes.data(), n, tables.data(), tables.data(), d, want);
    ext(codes.data(), n, tables.data(), tables.data(), got, d);
    EXPECT_TRUE(same_scores(is_core, want, got)) << core.name;
}

// Range excludes its end, giving indices 0, 1 and 2. A further scorer needs an entry in both
// arrays and a higher end here. GoogleTest requires the names to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, ExtBulk, ::testing::Range(0, 3), [](const ::testing::TestParamInfo<int>& i) {
    return std::string(ostrel_ref::kBulkScorers[i.param]->name);
});

}  // namespace
