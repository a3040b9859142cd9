// --dtype's conversions and typed exact search: f16/bf16 rounding against independent references
// (the compiler's _Float16 conversion, and nearest-even by comparison in double) over edge values and
// a stride through every float32 pattern; u8's refusals; b1's bit order; and the typed search against
// brute-force models of each type (exact integers, popcounts, the float32 search on widened rows), ties
// included, at several thread counts.
#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "element_types.h"
#include "exact.h"
#include "typed_exact.h"

namespace {

using namespace ostrel_search;

float float_of(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// binary16 pattern to double, by its fields.
double f16_value(uint16_t h) {
    const int e = (h >> 10) & 0x1f, f = h & 0x3ff;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (e == 31) return f ? std::numeric_limits<double>::quiet_NaN() : sign * HUGE_VAL;
    return sign * (e == 0 ? std::ldexp(f, -24) : std::ldexp(f | 0x400, e - 25));
}

TEST(HalfConversion, EdgeValues) {
    const struct {
        float value;
        uint16_t f16, bf16;
    } cases[] = {
        {0.0f, 0x0000, 0x0000},
        {-0.0f, 0x8000, 0x8000},
        {1.0f, 0x3c00, 0x3f80},
        {65504.0f, 0x7bff, 0x4780},                // f16: the largest finite
        {65519.99f, 0x7bff, 0x4780},               // f16: just below the tie with infinity
        {65520.0f, 0x7c00, 0x4780},                // f16: the tie goes to the even infinity
        {1e10f, 0x7c00, 0x5015},                   // f16: overflow
        {std::numeric_limits<float>::max(), 0x7c00, 0x7f80},  // bf16: rounds past the range: inf
        {-std::numeric_limits<float>::infinity(), 0xfc00, 0xff80},
        {1.0f + 1.0f / 2048.0f, 0x3c00, 0x3f80},   // f16: the tie between 1 and 1 + 2^-10 goes to even 1
        {1.0f + 3.0f / 2048.0f, 0x3c02, 0x3f80},   // and between odd and even goes up to the even one
        {float_of(0x3f808000u), 0x3c04, 0x3f80},   // bf16: tie, the even lower value
        {float_of(0x3f818000u), 0x3c0c, 0x3f82},   // bf16: tie, the even upper value
        {std::ldexp(1.0f, -24), 0x0001, 0x3380},   // f16: the smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000, 0x3300},   // f16: half of it ties to 0
        {std::ldexp(1.5f, -25), 0x0001, 0x3340},   // above the tie
        {std::ldexp(1.0f, -14) - std::ldexp(1.0f, -25), 0x0400, 0x3880},  // rounds up into the normals
        {float_of(0x7fc00001u), 0x7e00, 0x7fc0},   // quiet NaN
        {float_of(0x7f802000u), 0x7e01, 0x7fc0},   // signalling NaN: quieted, upper payload kept
        {float_of(0xffa00000u), 0xfe00 | 0x100, 0xffe0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "value bits 0x" << bits_of(c.value));
        EXPECT_EQ(f16_from_f32(c.value), c.f16);
        EXPECT_EQ(bf16_from_f32(c.value), c.bf16);
    }
}

// Every float32 pattern at a stride (all exponents, many fractions, both signs): f16 against the
// compiler's own rounding conversion where it has one, otherwise against nearest-even by comparison,
// and bf16 against nearest-even by comparison.
TEST(HalfConversion, NearestEvenAcrossPatterns) {
    for (uint64_t b = 0; b <= 0xffffffffull; b += 997) {
        const auto bits = static_cast<uint32_t>(b);
        const float x = float_of(bits);
        const uint16_t h = f16_from_f32(x), g = bf16_from_f32(x);
        if (std::isnan(x)) {
            ASSERT_TRUE(std::isnan(f16_value(h))) << std::hex << bits;
            ASSERT_EQ(g & 0x7fc0, 0x7fc0) << std::hex << bits;
            continue;
        }
#ifdef __FLT16_MAX__
        _Float16 expected = static_cast<_Float16>(x);
        uint16_t e;
        std::memcpy(&e, &expected, sizeof e);
        ASSERT_EQ(h, e) << std::hex << bits;
#else
        // From 65520 (the largest finite value 65504 plus half its step) on, the infinity of the sign;
        // below, the result and its neighbours: none is nearer, and a tie is settled to the even pattern.
        const double v = x, got = f16_value(h);
        if (std::fabs(v) >= 65520.0) {
            ASSERT_EQ(h, std::signbit(x) ? 0xfc00 : 0x7c00) << std::hex << bits;
        } else {
            for (const int step : {-1, 1}) {
                const auto other = static_cast<uint16_t>(h + step);
                if (((other ^ h) & 0x8000) != 0 || ((other & 0x7c00) == 0x7c00 && (other & 0x3ff) != 0)) continue;
                const double o = f16_value(other);
                ASSERT_LE(std::fabs(got - v), std::fabs(o - v)) << std::hex << bits;
                if (std::fabs(got - v) == std::fabs(o - v)) ASSERT_EQ(h & 1, 0) << std::hex << bits;
            }
        }
#endif
        // bf16: the two patterns around x, the nearer one (ties to the even one); past the largest finite
        // value's half step, the infinity.
        const uint32_t low = bits & 0xffff0000u;
        const double below = float_of(low), distance_low = std::fabs(static_cast<double>(x) - below);
        const double above = (low & 0x7fffffffu) == 0x7f7f0000u ? std::copysign(std::ldexp(1.0, 128), x)
                                                               : static_cast<double>(float_of(low + 0x10000u));
        const double distance_high = std::fabs(above - static_cast<double>(x));
        const bool up = distance_high < distance_low || (distance_high == distance_low && ((low >> 16) & 1u) != 0);
        if (std::isinf(x)) ASSERT_EQ(g, low >> 16);
        else ASSERT_EQ(g, (up ? low + 0x10000u : low) >> 16) << std::hex << bits;
    }
}

// Every f16 and bf16 pattern widens to its exact value (by its fields, for f16), and rounding that value
// back gives the pattern; NaNs keep their payload and are quieted, as the ext library widens them.
TEST(HalfConversion, WideningIsExactForEveryPattern) {
    for (uint32_t p = 0; p <= 0xffffu; ++p) {
        const auto h = static_cast<uint16_t>(p);
        const float f = f32_from_f16(h), g = f32_from_bf16(h);
        ASSERT_EQ(bits_of(g), p << 16) << std::hex << p;
        if ((p & 0x7c00u) == 0x7c00u && (p & 0x3ffu) != 0) {
            ASSERT_EQ(bits_of(f), ((p & 0x8000u) << 16) | 0x7fc00000u | ((p & 0x3ffu) << 13)) << std::hex << p;
            continue;
        }
        ASSERT_EQ(static_cast<double>(f), f16_value(h)) << std::hex << p;
        ASSERT_EQ(std::signbit(f), (p & 0x8000u) != 0) << std::hex << p;
        ASSERT_EQ(f16_from_f32(f), h) << std::hex << p;
        if (!std::isnan(g)) {
            ASSERT_EQ(bf16_from_f32(g), h) << std::hex << p;
        }
    }
}

// The row widening (8 at a time where the CPU can) gives f32_from_f16 / f32_from_bf16's bits for every
// pattern, at every start alignment and tail length.
TEST(HalfConversion, RowWideningEqualsTheScalarOne) {
    std::vector<uint16_t> all(65536 + 16);
    for (size_t p = 0; p < all.size(); ++p) all[p] = static_cast<uint16_t>(p * 40503u);  // every pattern, shuffled
    for (const ElementType type : {ElementType::f16, ElementType::bf16})
        for (const size_t start : {0, 1, 3})
            for (const size_t n : {0, 1, 7, 8, 9, 23, 65536}) {
                std::vector<float> got(n);
                widen_halves(type, all.data() + start, n, got.data());
                for (size_t i = 0; i < n; ++i) {
                    const uint16_t h = all[start + i];
                    const float want = type == ElementType::f16 ? f32_from_f16(h) : f32_from_bf16(h);
                    ASSERT_EQ(bits_of(got[i]), bits_of(want)) << element_type_name(type) << " " << std::hex << h;
                }
            }
}

Matrix matrix(int32_t rows, int32_t dim, std::vector<float> values) {
    Matrix m;
    m.rows = rows;
    m.dim = dim;
    m.data.assign(values.begin(), values.end());
    return m;
}

TEST(U8Conversion, RecoversPixelsAndRefusesTheRest) {
    std::vector<float> pixels;
    for (int k = 0; k < 256; ++k) pixels.push_back(static_cast<float>(k) / 255.0f);
    const std::vector<uint8_t> got = u8_from_f32(matrix(32, 8, pixels), "pixels.fvecs");
    for (int k = 0; k < 256; ++k) EXPECT_EQ(got[static_cast<size_t>(k)], k);

    const struct {
        float value;
        const char* message;
    } refused[] = {
        {256.0f / 255.0f, "pixels.fvecs: row 1, element 3: 1.00392"},
        {-1.0f / 255.0f, "pixels.fvecs: row 1, element 3: -0.00392"},
        {0.5f / 255.0f, "pixels.fvecs: row 1, element 3: 0.00196"},
        {0.5f, "pixels.fvecs: row 1, element 3: 0.5 is not k/255 for an integer k from 0 to 255"},
    };
    for (const auto& c : refused) {
        std::vector<float> values(16, 0.0f);
        values[11] = c.value;
        try {
            u8_from_f32(matrix(2, 8, values), "pixels.fvecs");
            ADD_FAILURE() << c.value << " accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(I8Conversion, OneScaleNoClipping) {
    const Matrix base = matrix(1, 4, {0.5f, -2.0f, 1.0f, 0.0f}), queries = matrix(1, 4, {4.0f, -4.0f, 1.0f / 64, 3.0f});
    const double scale = i8_scale(base, queries);
    EXPECT_EQ(scale, 127.0 / 4.0);
    EXPECT_EQ(i8_from_f32(base, scale), (std::vector<int8_t>{16, -64, 32, 0}));  // 15.875 -> 16
    EXPECT_EQ(i8_from_f32(queries, scale), (std::vector<int8_t>{127, -127, 0, 95}));  // 0.496 -> 0, 95.25 -> 95
    EXPECT_EQ(i8_scale(matrix(1, 2, {0.0f, 0.0f}), matrix(1, 2, {0.0f, -0.0f})), 1.0);
}

TEST(B1Conversion, SignAroundTheMeanInPackbitsOrder) {
    // Column means 1, 0, ... : row 0 is above the mean in dimensions 0, 2 and 9, row 1 in 1 and 8.
    std::vector<float> values(20, 0.0f);
    values[0] = 2.0f, values[2] = 1.0f, values[9] = 1.0f, values[11] = 1.0f, values[18] = 1.0f;
    const Matrix m = matrix(2, 10, values);
    const std::vector<double> mean = column_means(m);
    EXPECT_EQ(mean[0], 1.0);
    EXPECT_EQ(bytes_per_vector(ElementType::b1, 10), 2);
    EXPECT_EQ(b1_from_f32(m, mean), (std::vector<uint8_t>{0xa0, 0x40, 0x40, 0x80}));
}

#if OSTREL_SEARCH_HAS_EXT
// Small integer pixels (many equal distances, so the lower-id rule decides) and their pixel/255 floats.
Matrix pixel_matrix(int32_t rows, int32_t dim, uint32_t seed, int levels) {
    std::vector<float> v(static_cast<size_t>(rows) * static_cast<size_t>(dim));
    for (float& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>((seed >> 16) % static_cast<uint32_t>(levels)) / 255.0f;
    }
    return matrix(rows, dim, v);
}

// The k best ids per query by `key(query, id)`, ties by the lower id.
template <class Key>
std::vector<int32_t> brute_force(int32_t queries, int32_t rows, int32_t k, Key key) {
    std::vector<int32_t> out;
    for (int32_t q = 0; q < queries; ++q) {
        std::vector<std::pair<double, int32_t>> all;
        for (int32_t i = 0; i < rows; ++i) all.emplace_back(key(q, i), i);
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            return std::isnan(b.first) ? !std::isnan(a.first) : a.first < b.first;
        });
        for (int32_t i = 0; i < k; ++i) out.push_back(all[static_cast<size_t>(i)].second);
    }
    return out;
}

TEST(TypedExactSearch, IntegerTypesMatchTheExactModel) {
    const Matrix base = pixel_matrix(700, 13, 7, 4), queries = pixel_matrix(9, 13, 99, 4);
    const auto pixel = [](const Matrix& m, int32_t r, int32_t j) {
        return static_cast<int64_t>(std::lround(m.row(static_cast<size_t>(r))[j] * 255.0f));
    };
    for (const Metric metric : {Metric::l2, Metric::dot, Metric::cosine}) {
        const auto key = [&](int32_t q, int32_t i) {
            int64_t dot = 0, l2 = 0, qq = 0, bb = 0;
            for (int32_t j = 0; j < base.dim; ++j) {
                const int64_t a = pixel(queries, q, j), b = pixel(base, i, j);
                dot += a * b, l2 += (a - b) * (a - b), qq += a * a, bb += b * b;
            }
            if (metric == Metric::l2) return static_cast<double>(l2);
            if (metric == Metric::dot) return -static_cast<double>(dot);
            if (qq == 0 || bb == 0) return std::numeric_limits<double>::quiet_NaN();
            return -static_cast<double>(dot) / std::sqrt(static_cast<double>(qq) * static_cast<double>(bb));
        };
        const std::vector<int32_t> expected = brute_force(queries.rows, base.rows, 10, key);
        const TypedScorer scorer(ElementType::u8, metric, 512, base, queries, "b", "q");
        for (const int threads : {1, 3, 8}) {
            Neighbours found;
            std::vector<double> keys;
            typed_exact_search(scorer, 10, threads, &found, &keys, true, "u8");
            SCOPED_TRACE(::testing::Message() << metric_name(metric) << ", " << threads << " threads");
            EXPECT_EQ(found.ids, expected);
            EXPECT_EQ(keys[0], key(0, found.ids[0]));
        }
    }
}

TEST(TypedExactSearch, HammingMatchesPopcounts) {
    const Matrix base = pixel_matrix(500, 21, 3, 9), queries = pixel_matrix(7, 21, 5, 9);
    const std::vector<double> mean = column_means(base);
    const std::vector<uint8_t> b = b1_from_f32(base, mean), q = b1_from_f32(queries, mean);
    const auto key = [&](int32_t qi, int32_t i) {
        int count = 0;
        for (size_t k = 0; k < 3; ++k) count += static_cast<int>(std::bitset<8>(q[static_cast<size_t>(qi) * 3 + k] ^ b[static_cast<size_t>(i) * 3 + k]).count());
        return static_cast<double>(count);
    };
    const TypedScorer scorer(ElementType::b1, Metric::l2, 512, base, queries, "b", "q");
    for (const int threads : {1, 4}) {
        Neighbours found;
        std::vector<double> keys;
        typed_exact_search(scorer, 40, threads, &found, &keys, true, "b1");
        EXPECT_EQ(found.ids, brute_force(queries.rows, base.rows, 40, key)) << threads << " threads";
    }
}

// f16 and bf16 rows give the float32 search's ids and keys on the widened rows, bit for bit.
TEST(TypedExactSearch, HalfTypesMatchTheFloatSearchOnWidenedRows) {
    std::vector<float> values(600 * 24), query_values(11 * 24);
    uint32_t seed = 17;
    for (auto* v : {&values, &query_values})
        for (float& x : *v) {
            seed = seed * 1664525u + 1013904223u;
            x = static_cast<float>(static_cast<int32_t>(seed >> 8) - (1 << 23)) / 1048576.0f;
        }
    const Matrix base = matrix(600, 24, values), queries = matrix(11, 24, query_values);
    for (const ElementType type : {ElementType::f16, ElementType::bf16})
        for (const Metric metric : {Metric::l2, Metric::dot, Metric::cosine}) {
            Matrix widened = base;
            for (float& x : widened.data)
                x = type == ElementType::bf16 ? float_of(static_cast<uint32_t>(bf16_from_f32(x)) << 16)
                                              : static_cast<float>(f16_value(f16_from_f32(x)));
            const ExactScorer reference(widened, metric, 512, Library::ext);
            Neighbours expected, found;
            std::vector<float> expected_keys;
            std::vector<double> keys;
            exact_search(reference, queries, 10, 2, &expected, true, "f32", &expected_keys);
            const TypedScorer scorer(type, metric, 512, base, queries, "b", "q");
            typed_exact_search(scorer, 10, 5, &found, &keys, true, "typed");
            SCOPED_TRACE(::testing::Message() << element_type_name(type) << " " << metric_name(metric));
            EXPECT_EQ(found.ids, expected.ids);
            for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(static_cast<float>(keys[i]), expected_keys[i]) << i;
        }
}
#endif

}  // namespace
