// i8 / u8 dot products and squared distances and binary Hamming distances on the path in use against
// exact int64 models (tests/reference/exact.h): lengths past every lane-flush point, extreme values,
// offsets, and, for Hamming, bits past the length set in the last byte.
#include <random>
#include <string>
#include <vector>

#include "ext_support.h"
#include "reference/exact.h"

namespace {

template <class E>
struct Family {
    const char* name;
    int64_t (*single)(const E*, int32_t, const E*, int32_t, int32_t);
    void (*many)(const E*, int64_t, int64_t, const E*, int64_t, int64_t, int32_t, int64_t*, int64_t);
    void (*ids)(const E*, const E*, int64_t, const int64_t*, int64_t, int32_t, int64_t*);
    int64_t (*model)(const E*, const E*, int32_t);
};

const Family<int8_t> kI8[] = {
    {"dot_i8", ostrel_dot_product_i8, ostrel_dot_product_i8_many, ostrel_dot_product_i8_ids, ostrel_ref::exact_dot<int8_t>},
    {"l2_i8", ostrel_euclidean_i8, ostrel_euclidean_i8_many, ostrel_euclidean_i8_ids, ostrel_ref::exact_l2<int8_t>},
};
const Family<uint8_t> kU8[] = {
    {"dot_u8", ostrel_dot_product_u8, ostrel_dot_product_u8_many, ostrel_dot_product_u8_ids,
     ostrel_ref::exact_dot<uint8_t>},
    {"l2_u8", ostrel_euclidean_u8, ostrel_euclidean_u8_many, ostrel_euclidean_u8_ids, ostrel_ref::exact_l2<uint8_t>},
};

// Inputs: random bytes, or every element at an extreme (-128 against -128 for the largest products, -128
// against 127 for the largest differences, 255 against 0 / 255 for u8), which overflow a 32-bit lane
// after about 2^31 / 65025 terms unless it is flushed in time.
template <class E>
std::vector<E> bytes(std::mt19937& rng, size_t n, int kind, bool second) {
    std::vector<E> v(n);
    const bool is_signed = static_cast<E>(-1) < 0;
    for (E& x : v) {
        if (kind == 0) {
            x = static_cast<E>(rng());
        } else if (kind == 1) {  // largest products
            x = is_signed ? static_cast<E>(-128) : static_cast<E>(255);
        } else {  // largest differences
            x = is_signed ? static_cast<E>(second ? 127 : -128) : static_cast<E>(second ? 0 : 255);
        }
    }
    return v;
}

template <class E>
void check_family(const Family<E>& f) {
    SCOPED_TRACE(f.name);
    // Around the chunk edges of every path (8, 16, 32 elements), and past the flush points: 1 << 20 holds
    // 2^31 / 65025 * 2 + 1000 elements per lane set; 1100000 passes the 2^31 / (4 * 255 * 128) chunks of 64
    // where a lane of four unsigned x signed products a chunk (i8 -128 x 255) would overflow.
    std::vector<int32_t> lengths;
    for (int32_t n = -2; n <= 70; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), {255, 256, 1000, 16511 * 2, 16512 * 2 + 1, 66051, 140000, 1 << 20, 1100000});
    std::mt19937 rng(11);
    for (int kind = 0; kind < 3; ++kind) {
        const size_t longest = 1100000 + 16;
        const std::vector<E> a = bytes<E>(rng, longest, kind, false), b = bytes<E>(rng, longest, kind, true);
        for (int32_t n : lengths) {
            const int32_t ao = n > 100 ? 0 : 3, bo = n > 100 ? 5 : 1;
            const int64_t want = n > 0 ? f.model(a.data() + 3 + ao, b.data() + 3 + bo, n) : 0;
            ASSERT_EQ(want, f.single(a.data() + 3, ao, b.data() + 3, bo, n)) << "kind " << kind << " length " << n;
        }
    }
    // Many and ids against the same model; untouched slots past the counts. Random bytes around the
    // chunk edges, and extreme ones past the run lengths of the per-row and per-query term identities.
    struct ManyCase {
        int32_t n;
        int kind;
    };
    std::vector<ManyCase> many_cases;
    for (int32_t n : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 64, 100, 784}) many_cases.push_back({n, 0});
    // 32896 elements: the longest vectors whose tiles take one run (the largest sums of a lane tree).
    for (int kind : {1, 2}) many_cases.insert(many_cases.end(), {{32896, kind}, {70001, kind}, {300000, kind}});
    for (const auto [n, kind] : many_cases) {
        constexpr int64_t kQueries = 5, kRows = 11;
        const int64_t stride = n + 5, out_stride = kRows + 1;
        const std::vector<E> queries = bytes<E>(rng, static_cast<size_t>(kQueries * stride), kind, false);
        const std::vector<E> rows = bytes<E>(rng, static_cast<size_t>(kRows * stride), kind, true);
        std::vector<int64_t> out(static_cast<size_t>(kQueries * out_stride), -7);
        f.many(queries.data(), stride, kQueries, rows.data(), stride, kRows, n, out.data(), out_stride);
        for (int64_t i = 0; i < kQueries; ++i)
            for (int64_t j = 0; j < out_stride; ++j) {
                const int64_t want =
                    j < kRows ? f.model(queries.data() + i * stride, rows.data() + j * stride, n) : -7;
                ASSERT_EQ(want, out[static_cast<size_t>(i * out_stride + j)]) << "many length " << n << " " << i << "," << j;
            }
        const int64_t ids[] = {10, 0, 3, 3, 7, 1, 9, 2, 10};
        std::vector<int64_t> by_id(10, -7);
        f.ids(queries.data(), rows.data(), stride, ids, 9, n, by_id.data());
        for (size_t k = 0; k < 9; ++k)
            ASSERT_EQ(f.model(queries.data(), rows.data() + ids[k] * stride, n), by_id[k]) << "ids length " << n;
        ASSERT_EQ(-7, by_id[9]);
    }
}

TEST(ExactIntegers, I8AndU8MatchTheExactModel) {
    for (const auto& f : kI8) check_family(f);
    for (const auto& f : kU8) check_family(f);
}

// Slices that end at (and start at) a PROT_NONE page: nothing beyond them is read.
TEST(ExactIntegers, ReadsOnlyTheSlices) {
    ostrel_test::GuardedRegion ra(4096), rb(4096);
    std::mt19937 rng(3);
    const std::vector<uint8_t> values = bytes<uint8_t>(rng, 200, 0, false);
    for (int32_t n = 0; n <= 130; ++n) {
        const size_t count = static_cast<size_t>(n);
        const uint8_t* a = ra.place_at_end(values.data(), count);
        const uint8_t* b = rb.place_at_end(values.data() + 1, count);
        EXPECT_EQ(ostrel_ref::exact_l2(a, b, n), ostrel_euclidean_u8(a, 0, b, 0, n)) << n;
        EXPECT_EQ(ostrel_ref::exact_dot(reinterpret_cast<const int8_t*>(a), reinterpret_cast<const int8_t*>(b), n),
                  ostrel_dot_product_i8(reinterpret_cast<const int8_t*>(a), 0, reinterpret_cast<const int8_t*>(b), 0, n));
        EXPECT_EQ(ostrel_ref::hamming_bits(a, b, 8 * n), ostrel_hamming_b1(a, 0, b, 0, 8 * n)) << n;
        const uint8_t* a0 = ra.place_at_begin(values.data(), count);
        const uint8_t* b0 = rb.place_at_begin(values.data() + 1, count);
        EXPECT_EQ(ostrel_ref::exact_l2(a0, b0, n), ostrel_euclidean_u8(a0 + 4, -4, b0 + 9, -9, n)) << n;
    }
}

// Every bit count 0..1100 (every chunk edge of every path and every partial last byte), random bytes
// and all-different bytes, with the bits past the count set differently in a and b.
TEST(ExactHamming, MatchesTheBitModel) {
    std::mt19937 rng(21);
    for (int kind = 0; kind < 2; ++kind) {
        std::vector<uint8_t> a(160), b(160);
        for (size_t k = 0; k < a.size(); ++k) {
            a[k] = static_cast<uint8_t>(kind == 0 ? rng() : 0x00);
            b[k] = static_cast<uint8_t>(kind == 0 ? rng() : 0xff);
        }
        for (int32_t bits = -8; bits <= 1100; ++bits) {
            const uint64_t want = bits > 0 ? ostrel_ref::hamming_bits(a.data() + 2, b.data() + 5, bits) : 0;
            ASSERT_EQ(want, ostrel_hamming_b1(a.data(), 2, b.data(), 5, bits)) << "kind " << kind << " bits " << bits;
        }
    }
    // A large count: 2^24 bits of all-different bytes (a count no narrow lane could hold).
    const std::vector<uint8_t> zeros(1 << 21, 0x00), ones(1 << 21, 0xff);
    EXPECT_EQ(uint64_t{1} << 24, ostrel_hamming_b1(zeros.data(), 0, ones.data(), 0, 1 << 24));
}

TEST(ExactHamming, ManyAndIdsMatchTheBitModel) {
    std::mt19937 rng(8);
    constexpr int64_t kQueries = 5, kRows = 13;
    for (int32_t bits : {-8, -5, 0, 1, 7, 8, 9, 63, 64, 65, 255, 256, 257, 511, 512, 513, 1000, 784}) {
        const int64_t stride = (bits + 7) / 8 + 3, out_stride = kRows + 1;
        std::vector<uint8_t> queries(static_cast<size_t>(kQueries * stride)), rows(static_cast<size_t>(kRows * stride));
        for (uint8_t& x : queries) x = static_cast<uint8_t>(rng());
        for (uint8_t& x : rows) x = static_cast<uint8_t>(rng());
        std::vector<uint64_t> out(static_cast<size_t>(kQueries * out_stride), 77);
        ostrel_hamming_b1_many(queries.data(), stride, kQueries, rows.data(), stride, kRows, bits, out.data(),
                               out_stride);
        for (int64_t i = 0; i < kQueries; ++i)
            for (int64_t j = 0; j < out_stride; ++j) {
                const uint64_t want =
                    j < kRows ? ostrel_ref::hamming_bits(queries.data() + i * stride, rows.data() + j * stride, bits) : 77;
                ASSERT_EQ(want, out[static_cast<size_t>(i * out_stride + j)]) << "bits " << bits << " " << i << "," << j;
            }
        const int64_t ids[] = {12, 0, 5, 5, 1};
        std::vector<uint64_t> by_id(6, 77);
        ostrel_hamming_b1_ids(queries.data(), rows.data(), stride, ids, 5, bits, by_id.data());
        for (size_t k = 0; k < 5; ++k)
            ASSERT_EQ(ostrel_ref::hamming_bits(queries.data(), rows.data() + ids[k] * stride, bits), by_id[k]);
        ASSERT_EQ(77u, by_id[5]);
    }
}

}  // namespace
