// PQ entry points on the path in use against the core (on an AVX-512 machine) or the exact-order model:
// partial-sum builders, code assembly and the decoded cosine.
#include <cmath>
#include <vector>

#include "ext_support.h"
#include "reference/pq_families.h"

namespace {

using namespace ostrel_ext_test;

using BuilderRow = void (*)(const float*, int32_t, int32_t, int32_t, const float*, int32_t, float*);
using BuilderBest = void (*)(const float*, int32_t, int32_t, int32_t, const float*, int32_t, float*, float*);

// The ext builders in the order of ostrel_ref::kPartialSumsBuilders.
struct ExtBuilder {
    // Exactly one of the two pointers is set in each entry. The test calls row when it is set and
    // best otherwise, so an entry with both null would crash.
    BuilderRow row;
    BuilderBest best;
};
// The test's parameter indexes this table and kPartialSumsBuilders alike, so a reordered entry
// would be compared with a different function.
const ExtBuilder kExtBuilders[] = {
    {ostrel_calculate_partial_sums_dot_f32_512, nullptr},
    {ostrel_calculate_partial_sums_euclidean_f32_512, nullptr},
    {nullptr, ostrel_calculate_partial_sums_best_dot_f32_512},
    {nullptr, ostrel_calculate_partial_sums_best_euclidean_f32_512},
};

::testing::AssertionResult same_floats(bool is_core, const std::vector<float>& want, const std::vector<float>& got) {
    // Stops at the first element that differs and adds its index to the message. The loop runs
    // over want, so got must be at least as long.
    for (size_t i = 0; i < want.size(); ++i) {
        ::testing::AssertionResult r = same_result(is_core, want[i], got[i]);
        if (!r) return r << " at " << i;
    }
    return ::testing::AssertionSuccess();
}

class ExtBuilders : public ::testing::TestWithParam<int> {};

// Every subvector-length class, empty and negative rows, odd query offsets, specials in the codebook
// and query; the whole table and the best slot are compared (nothing else may be written).
TEST_P(ExtBuilders, RowAndBestMatchCore) {
    const ostrel_ref::PartialSumsBuilder& core = ostrel_ref::kPartialSumsBuilders[GetParam()];
    const ExtBuilder& ext = kExtBuilders[GetParam()];
    // Decides where the expected values come from, the core or the reference model, and is also
    // handed to same_result with each pair compared.
    const bool is_core = ostrel_test::cpu_has_avx512();
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        PayloadSource source(seed, seed != 1);
        for (int32_t length : {-1, 0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 31, 33}) {
            for (int32_t clusters : {-2, 0, 1, 5, 64}) {
                for (int32_t subspace : {0, 3}) {
                    for (int32_t query_offset : {0, 5}) {
                        // A negative length becomes 0 before the cast; -1 as size_t would turn the
                        // vector sizes below into huge or wrapped numbers.
                        const size_t span = static_cast<size_t>(std::max(length, 0));
                        // Room for 64 clusters of length floats. The extra element keeps the
                        // vector non-empty at length 0, so data() points at a real float.
                        const std::vector<float> codebook = source.vector(span * 64 + 1);
                        // The 8 spare floats cover the largest query offset: an offset of 5 with
                        // length 33 ends at index 37 of 41.
                        const std::vector<float> query = source.vector(span + 8);
                        // Subspace 3 with 64 clusters fills slots 192 to 255, so four rows of 64
                        // are needed. The last 8 slots lie past every row and show a write beyond
                        // the table.
                        const size_t table_size = 4u * 64u + 8u;
                        // Both tables start from the same value, so a slot that just one side
                        // writes shows up as a difference.
                        std::vector<float> want(table_size, 7.0f), got(table_size, 7.0f);
                        // Five slots around the one for subspace 0 or 3. A row builder never
                        // receives got_best, which then stays at 9.0, so the comparison below also
                        // requires the core side to leave want_best alone.
                        std::vector<float> want_best(5, 9.0f), got_best(5, 9.0f);
                        if (is_core)
                            core.call(codebook.data(), subspace, length, clusters, query.data(), query_offset,
                                      want.data(), want_best.data());
                        else
                            core.reference(codebook.data(), subspace, length, clusters, query.data(), query_offset,
                                           want.data(), want_best.data());
                        if (ext.row)
                            ext.row(codebook.data(), subspace, length, clusters, query.data(), query_offset,
                                    got.data());
                        else
                            ext.best(codebook.data(), subspace, length, clusters, query.data(), query_offset,
                                     got.data(), got_best.data());
                        ASSERT_TRUE(same_floats(is_core, want, got))
                            << core.name << " length " << length << " clusters " << clusters << " seed " << seed;
                        ASSERT_TRUE(same_floats(is_core, want_best, got_best))
                            << core.name << " length " << length << " clusters " << clusters;
                    }
                }
            }
        }
    }
}

// Range excludes its upper end, so this runs indices 0 to 3. A builder added to the tables is not
// tested until the bound is raised.
INSTANTIATE_TEST_SUITE_P(All, ExtBuilders, ::testing::Range(0, 4), [](const ::testing::TestParamInfo<int>& i) {
    return std::string(ostrel_ref::kPartialSumsBuilders[i.param].name);
});

// The ext assembly functions in the order of ostrel_ref::kAssemblyFunctions.
float ext_assemble(const ostrel_ref::AssemblyFunction::Args& x) {
    // The adapters unpack Args so that the library's differing parameter lists can be called
    // through one function type. This one ignores the magnitudes.
    return ostrel_assemble_and_sum_f32_512(x.partial_sums, x.cluster_count, x.codes, x.codes_offset, x.subspace_count);
}
float ext_cosine(const ostrel_ref::AssemblyFunction::Args& x) {
    return ostrel_pq_decoded_cosine_similarity_f32_512(x.codes, x.codes_offset, x.subspace_count, x.cluster_count,
                                                       x.partial_sums, x.partial_magnitudes, x.query_magnitude_squared);
}
// Indexed by the same parameter as kAssemblyFunctions, so both must keep one order.
ostrel_ref::AssemblyFunction::Fn const kExtAssembly[] = {ext_assemble, ext_cosine};

class ExtAssembly : public ::testing::TestWithParam<int> {};

// Subspace counts -3..300 (every block edge), codes over the whole byte range, odd and negative code
// offsets, several cluster counts, specials and NaN payloads in the tables.
TEST_P(ExtAssembly, MatchesCoreOverCountsOffsetsAndSpecials) {
    const ostrel_ref::AssemblyFunction& core = *ostrel_ref::kAssemblyFunctions[GetParam()];
    const auto ext = kExtAssembly[GetParam()];
    const bool is_core = ostrel_test::cpu_has_avx512();
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        PayloadSource source(seed, seed != 1);
        for (int32_t clusters : {256, 17, 1}) {
            // One row of clusters entries for each of up to 300 subspaces, plus 256 spare. With 17
            // clusters the last entry of row 299 is index 299 * 17 + 16 = 5099, of 5356.
            const size_t table_size = 300u * static_cast<size_t>(clusters) + 256u;
            const std::vector<float> table = source.vector(table_size), magnitudes = source.vector(table_size);
            std::vector<uint8_t> codes(320);
            for (uint8_t& c : codes)
                c = static_cast<uint8_t>(source.uniform(static_cast<uint32_t>(std::min(clusters, 256))));
            for (int32_t n = -3; n <= 300; ++n) {
                for (int32_t offset : {0, 3, -2}) {
                    // Seeds 1 and 2 use a fixed magnitude. Seed 3 draws a new one for each call,
                    // which puts the source's values into the scalar argument too.
                    const float qms = seed == 3 ? source.next() : 0.75f;
                    // The base pointer is 4 codes into the vector, so offset -2 starts at
                    // codes[2], and offset 3 with 300 subspaces ends at codes[306] of 320.
                    const ostrel_ref::AssemblyFunction::Args args{
                        table.data(), magnitudes.data(), qms, clusters, codes.data() + 4, offset, n};
                    const float want = is_core ? core.call(args) : core.reference(args);
                    ASSERT_TRUE(same_result(is_core, want, ext(args))) << core.name << " clusters " << clusters << " n "
                                                                       << n << " offset " << offset << " seed " << seed;
                }
            }
        }
    }
}

// Sums around 2^24 (where adding 1 is lost) and all -0.0 tables tell lanes, tree and tail apart.
TEST_P(ExtAssembly, BoundarySums) {
    const ostrel_ref::AssemblyFunction& core = *ostrel_ref::kAssemblyFunctions[GetParam()];
    const auto ext = kExtAssembly[GetParam()];
    const bool is_core = ostrel_test::cpu_has_avx512();
    // 2^24 + 1 is a tie that rounds back to 2^24, while (2^24 - 1) + 1 is exact and the next 1 is
    // lost. The result therefore depends on which terms are added first.
    const float big = std::ldexp(1.0f, 24);
    for (float first : {big, big - 1, -big, -0.0f, 1.0f}) {
        // A sum of -0.0 terms stays -0.0 unless a +0.0 is added, so this value exposes an
        // accumulator that starts from +0.0. Beside 1.0, 2^-24 is again a tie that rounds away.
        for (float rest : {1.0f, -0.0f, std::ldexp(1.0f, -24)}) {
            std::vector<float> table(64 * 4, rest);
            // With 4 clusters and every code 0, subspace m reads slot 4 * m. Only slot 0 holds
            // first; all the other slots hold rest.
            for (int32_t m = 0; m < 64; ++m) table[static_cast<size_t>(m) * 4] = m == 0 ? first : rest;
            const std::vector<uint8_t> codes(64, 0);
            // The counts lie on and next to multiples of 16, so the sums end both with and without
            // leftover elements.
            for (int32_t n : {1, 15, 16, 17, 32, 33, 63, 64}) {
                const ostrel_ref::AssemblyFunction::Args args{table.data(), table.data(), 1.0f, 4, codes.data(), 0, n};
                const float want = is_core ? core.call(args) : core.reference(args);
                EXPECT_TRUE(same_result(is_core, want, ext(args))) << core.name << " first " << first << " n " << n;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, ExtAssembly, ::testing::Range(0, 2), [](const ::testing::TestParamInfo<int>& i) {
    return std::string(ostrel_ref::kAssemblyFunctions[i.param]->name);
});

}  // namespace
