// The 32-neighbour quantized scorers against the scalar model (bit for bit), a table of lookup and
// saturation cases against plain lookups, the IEEE special cases of the transforms, lane independence,
// the mask vectors read lane by lane, and the exact bytes read and written.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "ostrel_simd.h"
#include "reference/bulk_families.h"
#include "support/test_support.h"

namespace {

using ostrel_ref::Dequantization;
using ostrel_ref::kNeighbours;
using ostrel_ref::MaskLanes;
using ostrel_ref::rcp14_instruction;
using ostrel_test::FloatSource;
using ostrel_test::same_float;
using Sums = uint16_t[kNeighbours];
using Scores = std::array<float, kNeighbours>;

// A scorer of the family table; the cases below sweep kBulkScorers.
using Kind = const ostrel_ref::BulkScorer*;

// Calls the library; `scores` may be any address (read back with memcpy).
void run(Kind k, const uint8_t* codes, int32_t n, const uint16_t* partials, const uint16_t* magnitudes, void* scores,
         const Dequantization& d) {
    k->call(codes, n, partials, magnitudes, static_cast<float*>(scores), d);
}

Scores read_scores(const void* p) {
    Scores s;
    std::memcpy(s.data(), p, sizeof(float) * kNeighbours);
    return s;
}

Scores run(Kind k, const uint8_t* codes, int32_t n, const uint16_t* partials, const uint16_t* magnitudes,
           const Dequantization& d) {
    alignas(64) unsigned char out[1 + sizeof(Scores)];
    run(k, codes, n, partials, magnitudes, out + 1, d);  // odd address
    return read_scores(out + 1);
}

Scores transform_all(Kind k, const Sums& s, const Sums& m, const Dequantization& d) {
    Scores out;
    for (int j = 0; j < kNeighbours; ++j) out[j] = k->score(s[j], m[j], d);
    return out;
}

MaskLanes exported_masks() { return ostrel_ref::mask_lanes(maskSeventhBit, maskEighthBit); }

// The structured model of a whole call.
Scores reference(Kind k, const uint8_t* codes, int32_t n, const void* partials, const void* magnitudes,
                 const Dequantization& d, const MaskLanes& masks) {
    Sums s, m = {};
    ostrel_ref::quantized_sums(codes, n, partials, masks, s);
    if (k->tables == 2) ostrel_ref::quantized_sums(codes, n, magnitudes, masks, m);
    return transform_all(k, s, m, d);
}

// Plain lookups: sum over m of table[256 m + code], then capped (all terms unsigned, so capping once at
// the end equals saturating after every step).
void plain_sums(const std::vector<uint8_t>& codes, const std::vector<uint16_t>& tables, Sums& sums) {
    const size_t n = codes.size() / kNeighbours;
    for (int j = 0; j < kNeighbours; ++j) {
        uint64_t total = 0;
        for (size_t m = 0; m < n; ++m) total += tables[256 * m + codes[kNeighbours * m + j]];
        sums[j] = static_cast<uint16_t>(std::min<uint64_t>(total, 65535));
    }
}

::testing::AssertionResult same_scores(const Scores& want, const Scores& got) {
    for (int j = 0; j < kNeighbours; ++j) {
        ::testing::AssertionResult r = same_float(want[j], got[j]);
        if (!r) return r << " at neighbour " << j;
    }
    return ::testing::AssertionSuccess();
}

// Bytes of one input array placed at a chosen misalignment inside its own buffer.
struct Placed {
    std::vector<unsigned char> buffer;
    size_t offset;
    Placed(const void* src, size_t bytes, size_t misalignment) : buffer(bytes + 64), offset(misalignment) {
        if (bytes) std::memcpy(buffer.data() + offset, src, bytes);
    }
    template <class T>
    const T* as() const {
        return reinterpret_cast<const T*>(buffer.data() + offset);
    }
};

class BulkScorer : public ::testing::TestWithParam<Kind> {};

std::string scorer_name(const ::testing::TestParamInfo<Kind>& info) { return info.param->name; }

// Table entries: uniform over the full range (saturation common), bounded so that n subspaces never
// saturate, or within a few units of 65535 / n (sums at the saturation edge).
std::vector<uint16_t> random_tables(FloatSource& rng, int32_t n, int mode) {
    const uint32_t count = n > 0 ? static_cast<uint32_t>(n) : 0;
    const uint32_t share = count ? 65535u / count : 65535u;
    std::vector<uint16_t> t(256 * count);
    for (uint16_t& e : t) {
        uint32_t v = rng.uniform(65536);
        if (mode == 1) v = rng.uniform(share + 1);
        if (mode == 2) v = share - std::min(share, rng.uniform(4)) + rng.uniform(3);
        e = static_cast<uint16_t>(std::min(v, 65535u));
    }
    return t;
}

// Codes uniform over 0..255, or, every third block, drawn from the group and half boundaries.
std::vector<uint8_t> random_codes(FloatSource& rng, int32_t n) {
    static const uint8_t edges[] = {0, 31, 32, 63, 64, 95, 96, 127, 128, 159, 160, 191, 192, 223, 224, 255};
    std::vector<uint8_t> c(kNeighbours * static_cast<size_t>(std::max(n, 0)));
    for (size_t i = 0; i < c.size(); ++i)
        c[i] = (i / kNeighbours) % 3 == 2 ? edges[rng.uniform(16)] : static_cast<uint8_t>(rng.uniform(256));
    return c;
}

Dequantization random_dequantization(FloatSource& rng, bool signed_magnitudes) {
    Dequantization d{rng.next(), rng.next(), rng.next(), rng.next(), rng.next()};
    if (!signed_magnitudes) {
        d.magnitude_delta = std::fabs(d.magnitude_delta);
        d.magnitude_base = std::fabs(d.magnitude_base);
        d.query_magnitude_squared = std::fabs(d.query_magnitude_squared);
    }
    return d;
}

// Subspace counts -1 to 70 (and INT32_MIN), random tables and codes in three entry modes, full-mantissa
// dequantization parameters, odd addresses for codes, tables and scores; null inputs when n <= 0.
TEST_P(BulkScorer, BitExactOverSubspaceCountsAndAddresses) {
    OSTREL_SKIP_WITHOUT_AVX512();
    const Kind k = GetParam();
    const MaskLanes masks = exported_masks();
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        FloatSource rng(seed, seed == 6);  // seed 6: signed zeros, subnormals, infinities, NaN
        std::vector<int32_t> counts = {std::numeric_limits<int32_t>::min()};
        for (int32_t n = -1; n <= 70; ++n) counts.push_back(n);
        for (int32_t n : counts) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " subspaces " + std::to_string(n));
            const int mode = static_cast<int>((seed + static_cast<uint32_t>(n)) % 3);
            const std::vector<uint8_t> codes = random_codes(rng, n);
            const std::vector<uint16_t> partials = random_tables(rng, n, mode);
            const std::vector<uint16_t> magnitudes = random_tables(rng, n, (mode + 1) % 3);
            const Dequantization d = random_dequantization(rng, seed % 3 == 0);
            const Placed pc(codes.data(), codes.size(), 1 + seed % 2 * 2);
            const Placed pp(partials.data(), 2 * partials.size(), 1 + seed % 4);
            const Placed pm(magnitudes.data(), 2 * magnitudes.size(), 3);
            const bool none = n <= 0;
            const uint8_t* c = none ? nullptr : pc.as<uint8_t>();
            const uint16_t* p = none ? nullptr : pp.as<uint16_t>();
            const uint16_t* m = none ? nullptr : pm.as<uint16_t>();
            ASSERT_TRUE(same_scores(reference(k, c, n, p, m, d, masks), run(k, c, n, p, m, d)));
        }
    }
}

// Cases whose sums are known from plain lookups: the boundaries of halves and entry groups in different
// lanes, saturation at 65535 and staying there, each subspace selecting from its own table.
struct SumsCase {
    std::string name;
    std::vector<uint8_t> codes;                 // 32 per subspace
    std::vector<uint16_t> partials, magnitudes;  // 256 per subspace
};

std::vector<SumsCase> sums_cases() {
    std::vector<SumsCase> cases;
    static const uint8_t boundaries[] = {0, 31, 32, 63, 64, 95, 96, 127, 128, 191, 192, 255};
    std::vector<uint16_t> distinct(256), distinct_reversed(256);
    for (int c = 0; c < 256; ++c) {
        distinct[c] = static_cast<uint16_t>(1 + 251 * c);  // all different, none 0
        distinct_reversed[c] = static_cast<uint16_t>(7 + 199 * (255 - c));
    }
    for (int shift : {0, 5, 17}) {
        SumsCase c{"boundary codes, rotation " + std::to_string(shift), {}, distinct, distinct_reversed};
        for (int j = 0; j < kNeighbours; ++j) c.codes.push_back(boundaries[(j + shift) % 12]);
        cases.push_back(c);
    }
    // Lane j selects code 8j in three subspaces; entry 8j of table m is lane j's term m.
    const uint16_t terms[][3] = {
        {40000, 40000, 0},   // a wrapping add would give 14464
        {32768, 32767, 0},   // exactly 65535
        {32768, 32766, 0},   // 65534
        {32768, 32768, 0},   // 65536 -> 65535
        {65535, 65535, 65535}, {65535, 0, 0}, {65535, 0, 1}, {1, 65535, 0}, {0, 0, 0},
        {60000, 5535, 0}, {60000, 5536, 0}, {30000, 30000, 30000}, {21845, 21845, 21845}, {21845, 21845, 21846},
        {65534, 1, 65535}, {2, 65534, 0}, {65000, 1000, 0}, {0, 0, 65535},
    };
    SumsCase sat{"saturation at 65535", {}, std::vector<uint16_t>(3 * 256, 9), std::vector<uint16_t>(3 * 256, 9)};
    for (int m = 0; m < 3; ++m)
        for (int j = 0; j < kNeighbours; ++j) {
            sat.codes.push_back(static_cast<uint8_t>(8 * j));
            const size_t row = static_cast<size_t>(j) % (sizeof terms / sizeof terms[0]);
            sat.partials[256 * m + 8 * j] = terms[row][m];
            sat.magnitudes[256 * m + 8 * j] = terms[row][2 - m];
        }
    cases.push_back(sat);
    // The same codes in every block; table m's entries depend on m, so a wrong stride or a reused table shows.
    SumsCase own{"each subspace its own table", {}, {}, {}};
    for (int m = 0; m < 5; ++m) {
        for (int j = 0; j < kNeighbours; ++j) own.codes.push_back(static_cast<uint8_t>(37 * j + 11));
        for (int c = 0; c < 256; ++c) {
            own.partials.push_back(static_cast<uint16_t>(1000 * m + c + 1));
            own.magnitudes.push_back(static_cast<uint16_t>(3 * (m + 1) * (c + 1)));
        }
    }
    cases.push_back(own);
    return cases;
}

// delta = 2, base = -1 make the dot score equal S itself; the other scorers are checked through the
// transform of the same plain sums.
TEST_P(BulkScorer, TableOfLookupAndSaturationCases) {
    OSTREL_SKIP_WITHOUT_AVX512();
    const Kind k = GetParam();
    const Dequantization d{2.0f, -1.0f, 0.5f, 3.0f, 1.25f};
    for (const SumsCase& c : sums_cases()) {
        SCOPED_TRACE(c.name);
        const int32_t n = static_cast<int32_t>(c.codes.size() / kNeighbours);
        Sums s, m;
        plain_sums(c.codes, c.partials, s);
        plain_sums(c.codes, c.magnitudes, m);
        const Scores got = run(k, c.codes.data(), n, c.partials.data(), c.magnitudes.data(), d);
        EXPECT_TRUE(same_scores(transform_all(k, s, m, d), got));
        if (k == &ostrel_ref::kBulkDot) {
            for (int j = 0; j < kNeighbours; ++j) EXPECT_EQ(static_cast<float>(s[j]), got[j]) << "neighbour " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllScorers, BulkScorer, ::testing::ValuesIn(ostrel_ref::kBulkScorers), scorer_name);

// Lane j selects code j from one subspace whose entry c is c, so S_j = j.
struct IdentityLookup {
    std::vector<uint8_t> codes = std::vector<uint8_t>(kNeighbours);
    std::vector<uint16_t> partials = std::vector<uint16_t>(256), magnitudes = std::vector<uint16_t>(256);
    IdentityLookup() {
        std::iota(codes.begin(), codes.end(), uint8_t{0});
        std::iota(partials.begin(), partials.end(), uint16_t{0});
        std::iota(magnitudes.begin(), magnitudes.end(), uint16_t{0});
    }
};

// v = j - 10: lane 9 has v = -1 and scores +inf; below it v < -1 and the score is negative.
TEST(BulkEuclidean, ReciprocalAtAndBelowMinusOne) {
    OSTREL_SKIP_WITHOUT_AVX512();
    const IdentityLookup in;
    const Dequantization d{1.0f, -10.0f, 0, 0, 0};
    const Scores got = run(&ostrel_ref::kBulkEuclidean, in.codes.data(), 1, in.partials.data(), nullptr, d);
    for (int j = 0; j < kNeighbours; ++j) {
        SCOPED_TRACE("neighbour " + std::to_string(j));
        const float shifted = static_cast<float>(j - 9);
        EXPECT_TRUE(same_float(rcp14_instruction(shifted), got[j]));
        if (j == 9) {
            EXPECT_EQ(std::numeric_limits<float>::infinity(), got[j]);
        } else {
            EXPECT_EQ(j > 9, got[j] > 0.0f);
            EXPECT_LE(std::fabs(got[j] - 1.0 / shifted), std::ldexp(1.0, -14) / std::fabs(shifted));
        }
    }
}

// Cosine lanes with a zero, negative and positive product under the root. Entry c of both tables is c,
// so v = S - 5 and w = M - 10 with S = M = j; lanes 16..31 repeat lanes 0..15.
TEST(BulkCosine, ZeroAndNegativeMagnitudeProducts) {
    OSTREL_SKIP_WITHOUT_AVX512();
    IdentityLookup in;
    const uint16_t s_of[16] = {9, 0, 5, 9, 9, 1, 5, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    const uint16_t m_of[16] = {10, 10, 10, 6, 14, 14, 14, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    for (int j = 0; j < kNeighbours; ++j) {
        in.codes[j] = static_cast<uint8_t>(j % 16);
        if (j < 16) {
            in.partials[j] = s_of[j];
            in.magnitudes[j] = m_of[j];
        }
    }
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        float query_magnitude_squared;
        float want[7];  // lanes 0..6
    };
    const Row rows[] = {
        // v: 4, -5, 0, 4, 4, -4, 0; w: 0, 0, 0, -4, 4, 4, 4
        {"query magnitude 4", 4.0f, {inf, -inf, nan, nan, 1.0f, 0.0f, 0.5f}},
        // r = 0 * w: +0 for w >= 0, -0 for w = -4, whose root -0 flips the infinity's sign
        {"query magnitude 0", 0.0f, {inf, -inf, nan, -inf, inf, -inf, nan}},
        // r = -4 * w: -0 for w = 0 (signs flip), 16 for w = -4, negative for w = 4
        {"negative query magnitude", -4.0f, {-inf, inf, nan, 1.0f, nan, nan, nan}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Dequantization d{1.0f, -5.0f, 1.0f, -10.0f, r.query_magnitude_squared};
        const Scores got = run(&ostrel_ref::kBulkCosine, in.codes.data(), 1, in.partials.data(), in.magnitudes.data(), d);
        for (int j = 0; j < kNeighbours; ++j) {
            const float want = j % 16 < 7 ? r.want[j % 16] : ostrel_ref::cosine_score(s_of[j % 16], m_of[j % 16], d);
            EXPECT_TRUE(same_float(want, got[j])) << "neighbour " << j;
        }
    }
}

// Permuting the neighbours across the bytes of every code block permutes the scores the same way.
TEST(BulkLanes, PermutedNeighboursPermuteScores) {
    OSTREL_SKIP_WITHOUT_AVX512();
    FloatSource rng(31);
    const int32_t n = 9;
    const std::vector<uint8_t> codes = random_codes(rng, n);
    const std::vector<uint16_t> partials = random_tables(rng, n, 1), magnitudes = random_tables(rng, n, 0);
    const Dequantization d = random_dequantization(rng, false);
    for (int round = 0; round < 4; ++round) {
        std::array<int, kNeighbours> perm;
        std::iota(perm.begin(), perm.end(), 0);
        for (int j = kNeighbours - 1; j > 0; --j) std::swap(perm[j], perm[rng.uniform(static_cast<uint32_t>(j) + 1)]);
        std::vector<uint8_t> permuted(codes.size());
        for (int32_t m = 0; m < n; ++m)
            for (int j = 0; j < kNeighbours; ++j) permuted[kNeighbours * m + j] = codes[kNeighbours * m + perm[j]];
        for (Kind k : ostrel_ref::kBulkScorers) {
            SCOPED_TRACE(std::string(k->name) + " round " + std::to_string(round));
            const Scores plain = run(k, codes.data(), n, partials.data(), magnitudes.data(), d);
            const Scores moved = run(k, permuted.data(), n, partials.data(), magnitudes.data(), d);
            for (int j = 0; j < kNeighbours; ++j) EXPECT_TRUE(same_float(plain[perm[j]], moved[j])) << "neighbour " << j;
        }
    }
}

// The scorers test code lane j against lane j of the exported mask vectors, loaded through their
// symbols at each call: clearing single mask lanes changes exactly those neighbours' lookups.
TEST(BulkLanes, MaskVectorsAreReadLaneByLane) {
    OSTREL_SKIP_WITHOUT_AVX512();
    struct Restore {
        uint16_t seventh[32], eighth[32];
        Restore() {
            std::memcpy(seventh, maskSeventhBit, sizeof seventh);
            std::memcpy(eighth, maskEighthBit, sizeof eighth);
        }
        ~Restore() {
            std::memcpy(maskSeventhBit, seventh, sizeof seventh);
            std::memcpy(maskEighthBit, eighth, sizeof eighth);
        }
    } restore;
    FloatSource rng(5);
    const std::vector<uint8_t> codes(kNeighbours * 2, 0xff);  // every lane tests both bits set
    const std::vector<uint16_t> partials = random_tables(rng, 2, 1), magnitudes = random_tables(rng, 2, 1);
    const Dequantization d{2.0f, -1.0f, 1.0f, 1.0f, 1.0f};
    const Scores before = run(&ostrel_ref::kBulkDot, codes.data(), 2, partials.data(), magnitudes.data(), d);
    maskSeventhBit[5] = 0;       // lane 5 reads group 2 instead of 3
    maskEighthBit[9] = 0;        // lane 9 reads group 1
    maskSeventhBit[20] = 0x0100; // bit 8 is never set in a code: lane 20 reads group 2
    const MaskLanes changed = exported_masks();
    for (Kind k : ostrel_ref::kBulkScorers) {
        SCOPED_TRACE(k->name);
        EXPECT_TRUE(same_scores(reference(k, codes.data(), 2, partials.data(), magnitudes.data(), d, changed),
                                run(k, codes.data(), 2, partials.data(), magnitudes.data(), d)));
    }
    const Scores after = run(&ostrel_ref::kBulkDot, codes.data(), 2, partials.data(), magnitudes.data(), d);
    for (int j = 0; j < kNeighbours; ++j) {
        const bool moved = j == 5 || j == 9 || j == 20;
        EXPECT_EQ(moved, ostrel_test::bits(before[j]) != ostrel_test::bits(after[j])) << "neighbour " << j;
    }
}

// The score block is written in full and alone: around it two sentinel patterns stay, inside it every
// float is the model's whatever was there before. Null inputs with n <= 0.
TEST(BulkMemory, WritesExactlyTheScoreBlock) {
    OSTREL_SKIP_WITHOUT_AVX512();
    FloatSource rng(11);
    const MaskLanes masks = exported_masks();
    for (int32_t n : {-1, 0, 1, 3}) {
        const std::vector<uint8_t> codes = random_codes(rng, n);
        const std::vector<uint16_t> partials = random_tables(rng, n, 1), magnitudes = random_tables(rng, n, 1);
        const Dequantization d = random_dequantization(rng, false);
        const uint8_t* c = n > 0 ? codes.data() : nullptr;
        const uint16_t* p = n > 0 ? partials.data() : nullptr;
        const uint16_t* m = n > 0 ? magnitudes.data() : nullptr;
        for (Kind k : ostrel_ref::kBulkScorers) {
            for (unsigned char sentinel : {0xa5, 0x5a}) {
                SCOPED_TRACE(std::string(k->name) + " subspaces " + std::to_string(n) + " sentinel " +
                             std::to_string(sentinel));
                std::vector<unsigned char> buffer(64 + sizeof(Scores) + 64, sentinel);
                unsigned char* block = buffer.data() + 63;
                run(k, c, n, p, m, block, d);
                EXPECT_TRUE(same_scores(reference(k, c, n, p, m, d, masks), read_scores(block)));
                for (size_t i = 0; i < buffer.size(); ++i) {
                    if (i >= 63 && i < 63 + sizeof(Scores)) continue;
                    ASSERT_EQ(sentinel, buffer[i]) << "byte " << i;
                }
            }
        }
    }
}

// Inputs against PROT_NONE pages on either side: exactly 32 n code bytes and 512 n bytes of each table
// set are read, and the 128 score bytes written; with n <= 0 the inputs point into a guard page.
TEST(BulkMemory, ReadsExactlyTheCodeBlocksAndTables) {
    OSTREL_SKIP_WITHOUT_AVX512();
    FloatSource rng(13);
    const MaskLanes masks = exported_masks();
    ostrel_test::GuardedRegion rc(4096), rp(8 * 4096), rm(8 * 4096), rs(4096);
    for (int32_t n : {-3, 0, 1, 2, 5, 64}) {
        const std::vector<uint8_t> codes = random_codes(rng, n);
        const std::vector<uint16_t> partials = random_tables(rng, n, 0), magnitudes = random_tables(rng, n, 2);
        const Dequantization d = random_dequantization(rng, false);
        for (bool at_end : {true, false}) {
            const uint8_t* c = at_end ? rc.place_at_end(codes.data(), codes.size())
                                      : rc.place_at_begin(codes.data(), codes.size());
            const uint16_t* p = at_end ? rp.place_at_end(partials.data(), partials.size())
                                       : rp.place_at_begin(partials.data(), partials.size());
            const uint16_t* m = at_end ? rm.place_at_end(magnitudes.data(), magnitudes.size())
                                       : rm.place_at_begin(magnitudes.data(), magnitudes.size());
            float* scores = at_end ? reinterpret_cast<float*>(rs.end()) - kNeighbours : reinterpret_cast<float*>(rs.begin());
            for (Kind k : ostrel_ref::kBulkScorers) {
                SCOPED_TRACE(std::string(k->name) + " subspaces " + std::to_string(n) + (at_end ? " at end" : " at begin"));
                run(k, c, n, p, m, scores, d);
                EXPECT_TRUE(same_scores(reference(k, c, n, p, m, d, masks), read_scores(scores)));
            }
        }
    }
}

// The approximate reciprocal stays within 2^-14 of 1/x (relative) over normal inputs whose reciprocal is
// normal, and maps +-0 to +-inf.
TEST(BulkEuclidean, ApproximateReciprocalWithinTwoToMinusFourteen) {
    OSTREL_SKIP_WITHOUT_AVX512();
    std::mt19937 rng(17);
    double worst = 0;
    for (int i = 0; i < 1 << 20; ++i) {
        const uint32_t exponent = 2u + rng() % 251u;  // 2^-125 .. 2^125
        const float x = ostrel_test::from_bits((rng() & 0x807fffffu) | (exponent << 23));
        const double exact = 1.0 / double(x);
        const double error = std::fabs(double(rcp14_instruction(x)) - exact) / std::fabs(exact);
        worst = std::max(worst, error);
        ASSERT_LE(error, std::ldexp(1.0, -14)) << std::hexfloat << x;
    }
    EXPECT_GT(worst, 0.0);
    EXPECT_EQ(std::numeric_limits<float>::infinity(), rcp14_instruction(0.0f));
    EXPECT_EQ(-std::numeric_limits<float>::infinity(), rcp14_instruction(-0.0f));
}

// The structured model against plain lookups with saturation; needs no AVX-512.
TEST(BulkReferenceModel, AgreesWithPlainLookups) {
    FloatSource rng(23);
    const MaskLanes masks = ostrel_ref::documented_masks();
    for (int32_t n = 0; n <= 40; ++n) {
        const std::vector<uint8_t> codes = random_codes(rng, n);
        const std::vector<uint16_t> tables = random_tables(rng, n, n % 3);
        Sums want, got;
        plain_sums(codes, tables, want);
        ostrel_ref::quantized_sums(codes.data(), n, tables.data(), masks, got);
        for (int j = 0; j < kNeighbours; ++j) ASSERT_EQ(want[j], got[j]) << "subspaces " << n << " neighbour " << j;
    }
}

}  // namespace
