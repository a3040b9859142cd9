// A deterministic corpus over every ext function: seeded shapes and values (lengths -3..300 and 768/1536,
// odd and negative offsets, every width class, quiet and signalling NaNs of many payloads, +-inf, +-0,
// subnormals, +-2^24, codes >= 128, counts <= 0, saturating 16-bit tables), with every output word hashed
// (64-bit FNV-1a) per function. Output buffers are pre-filled with a sentinel and hashed whole, so words a
// call must not write are checked too. Inputs are made from the generator's raw bits only, so they are
// the same on every architecture.
//
// The functions are the rows of src/ext/functions.def, each hashed by the hash_calls overload for its
// signature (a function of a new signature does not compile until it has one).
// Prints the path in use, then one line per function: name, the hash with every NaN result replaced by
// one canonical quiet NaN, and the hash of the raw bits. The raw hash must be equal on every path of
// every architecture; the canonical one tells, on a mismatch, whether only NaN payloads differ.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ostrel_simd_ext.h"

namespace {

struct Rng {
    uint64_t state;
    uint64_t next() {  // SplitMix64
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    int32_t pick(std::initializer_list<int32_t> values) { return values.begin()[below(static_cast<uint32_t>(values.size()))]; }
};

float from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// The special values of one case: their density (none, rare, a quarter of the inputs), and either NaN
// inputs that all carry the case's one payload (quiet or signalling) and no infinities, or infinities
// and no NaN inputs. No step then meets two different NaN payloads (an input's and one made from non-NaN
// operands, such as inf - inf, count as different), the one case whose surviving payload is not fixed,
// so every output bit, NaN payloads included, must be the same on every path.
enum class Density { kNone, kRare, kDense };
struct Specials {
    Density density;
    bool nans;
    uint32_t nan;
};
constexpr Specials kNoSpecials{Density::kNone, false, 0};

// Case k's specials; `shift` varies the density between the inputs of one case.
Specials specials_for(uint32_t case_index, uint32_t shift = 0) {
    Rng r{0x5eed0000u + case_index};
    const uint32_t bits = static_cast<uint32_t>(r.next());
    const uint32_t nan = (bits & 0x80000000u) | 0x7f800000u | (bits & 0x00400000u) | (bits & 0x003fffffu) | 1u;
    return {static_cast<Density>((case_index + shift) % 3), (case_index / 3) % 2 == 0, nan};
}

Specials dense(Specials s) {
    s.density = Density::kDense;
    return s;
}

float value(Rng& rng, Specials specials) {
    const uint32_t r = static_cast<uint32_t>(rng.next() >> 32);
    const uint32_t sign = (r & 1u) << 31;
    const uint32_t fraction = static_cast<uint32_t>(rng.next()) & 0x7fffffu;
    const bool special = specials.density == Density::kDense  ? rng.below(4) == 0
                         : specials.density == Density::kRare ? rng.below(64) == 0
                                                              : false;
    if (special) {
        switch (rng.below(8)) {
            case 0: case 1: case 2: return from_bits(specials.nans ? specials.nan : sign | 0x7f800000u);  // NaN or +-inf
            case 3: return from_bits(sign);                                                // +-0
            case 4: case 5: return from_bits(sign | fraction);                             // subnormal
            case 6: return from_bits(sign | (127u + 24u) << 23);                           // +-2^24
            default: return from_bits(sign | (1u + rng.below(4)) << 23 | fraction);        // smallest normals
        }
    }
    const uint32_t exponent = 127u - 20u + rng.below(41);  // 2^-20 .. 2^20: full mantissas, mixed exponents
    return from_bits(sign | exponent << 23 | fraction);
}

// |x| for a number; a NaN keeps its bits (its payload includes the sign).
float magnitude(float x) { return x < 0 ? -x : x; }

void fill(Rng& rng, std::vector<float>& v, Specials specials) {
    for (float& x : v) x = value(rng, specials);
}

// 16-bit tables: full range, small entries, or entries at the saturation edge.
void fill_u16(Rng& rng, std::vector<uint16_t>& v, uint32_t kind) {
    for (uint16_t& x : v) {
        const uint32_t r = static_cast<uint32_t>(rng.next());
        x = static_cast<uint16_t>(kind == 0 ? r : kind == 1 ? r % 64u : 65535u - r % 4096u);
    }
}

void fill_bytes(Rng& rng, std::vector<uint8_t>& v) {
    for (uint8_t& x : v) x = static_cast<uint8_t>(rng.next());
}

constexpr uint32_t kSentinel = 0x7fa5a5a5u;  // a signalling NaN no function produces

struct Hash {
    uint64_t canonical = 0xcbf29ce484222325ull, exact = 0xcbf29ce484222325ull;
    static uint64_t mix(uint64_t h, uint32_t word) {
        for (int k = 0; k < 4; ++k) h = (h ^ ((word >> (8 * k)) & 0xffu)) * 0x100000001b3ull;
        return h;
    }
    void add(float f) {
        uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        exact = mix(exact, b);
        const bool nan = (b & 0x7f800000u) == 0x7f800000u && (b & 0x7fffffu) != 0 && b != kSentinel;
        canonical = mix(canonical, nan ? 0x7fc00000u : b);
    }
    void add(const std::vector<float>& v) {
        for (float f : v) add(f);
    }
    void add_word64(uint64_t w) {
        exact = mix(mix(exact, static_cast<uint32_t>(w)), static_cast<uint32_t>(w >> 32));
        canonical = mix(mix(canonical, static_cast<uint32_t>(w)), static_cast<uint32_t>(w >> 32));
    }
    template <class T>
    void add_words(const std::vector<T>& v) {
        for (T x : v) add_word64(static_cast<uint64_t>(x));
    }
};

std::vector<float> sentinel_floats(size_t n) { return std::vector<float>(n, from_bits(kSentinel)); }

// Dense inputs: `kPad` floats before and after the longest row, so offsets -3..+5 stay inside.
constexpr int32_t kPad = 8;
constexpr int32_t kLongest = 1536;

using DenseFn = decltype(&ostrel_dot_product_f32);

std::vector<int32_t> dense_lengths() {
    std::vector<int32_t> lengths;
    for (int32_t n = -3; n <= 300; ++n) lengths.push_back(n);
    lengths.push_back(768);
    lengths.push_back(kLongest);
    return lengths;
}

// The dispatchers over their width classes; the fixed-width kernels also over widths they refuse.
Hash hash_calls(DenseFn fn, const char* name, uint64_t seed) {
    const bool fixed_width = std::strstr(name, "_width") != nullptr;
    const std::vector<int32_t> widths =
        fixed_width ? std::vector<int32_t>{64, 128, 256, 512, 0, 32, 1024} : std::vector<int32_t>{0, 128, 256, 512};
    Rng rng{seed};
    Hash h;
    std::vector<float> a(kLongest + 2 * kPad), b(kLongest + 2 * kPad);
    uint32_t case_index = 0;
    for (int32_t n : dense_lengths())
        for (int32_t width : widths) {
            fill(rng, a, specials_for(case_index));
            fill(rng, b, specials_for(case_index, 1));
            ++case_index;
            const int32_t a_offset = rng.pick({-3, -1, 0, 1, 2, 5});
            const int32_t b_offset = rng.pick({-2, 0, 1, 3});
            h.add(fn(width, a.data() + kPad, a_offset, b.data() + kPad, b_offset, n));
        }
    return h;
}

using RowFn = decltype(&ostrel_calculate_partial_sums_dot_f32_512);
using BestRowFn = decltype(&ostrel_calculate_partial_sums_best_dot_f32_512);

template <class Call>
Hash partial_sums(uint64_t seed, bool with_best, Call call) {
    Rng rng{seed};
    Hash h;
    uint32_t case_index = 0;
    for (int32_t length : {-1, 0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64})
        for (int32_t clusters : {-1, 0, 1, 5, 16, 17, 256}) {
            const int32_t subspace = rng.pick({0, 1, 3});
            const int32_t query_offset = rng.pick({0, 1, 3});
            const int32_t positive_length = length > 0 ? length : 0;
            const int32_t positive_clusters = clusters > 0 ? clusters : 0;
            std::vector<float> codebook(static_cast<size_t>(positive_clusters * positive_length + 4));
            std::vector<float> query(static_cast<size_t>(positive_length + 4));
            fill(rng, codebook, specials_for(case_index));
            fill(rng, query, specials_for(case_index, 1));
            ++case_index;
            std::vector<float> table = sentinel_floats(static_cast<size_t>((subspace + 1) * positive_clusters));
            std::vector<float> best = sentinel_floats(4);
            call(codebook.data(), subspace, length, clusters, query.data(), query_offset, table.data(),
                 with_best ? best.data() : nullptr);
            h.add(table);
            h.add(best);
        }
    return h;
}

Hash hash_calls(RowFn fn, const char*, uint64_t seed) {
    return partial_sums(seed, false, [fn](const float* c, int32_t s, int32_t l, int32_t k, const float* q, int32_t o,
                                          float* t, float*) { fn(c, s, l, k, q, o, t); });
}

Hash hash_calls(BestRowFn fn, const char*, uint64_t seed) { return partial_sums(seed, true, fn); }

// PQ tables of subspace_count * cluster_count entries plus 256 (a code may exceed cluster_count).
struct PqCase {
    int32_t clusters, subspaces, codes_offset;
    std::vector<float> sums, magnitudes;
    std::vector<uint8_t> codes;
    float query_magnitude_squared;
};

PqCase pq_case(Rng& rng, uint32_t case_index, int32_t subspaces, int32_t codes_count) {
    PqCase c;
    c.clusters = rng.pick({1, 16, 100, 256});
    c.subspaces = subspaces;
    c.codes_offset = rng.pick({0, 1, 3});
    const size_t entries = static_cast<size_t>((subspaces > 0 ? subspaces : 0) * c.clusters + 256);
    c.sums.resize(entries);
    c.magnitudes.resize(entries);
    const Specials specials = specials_for(case_index);
    fill(rng, c.sums, specials);
    fill(rng, c.magnitudes, specials_for(case_index, 2));
    // Mostly positive, some negative products (a default NaN from the square root), but none where an
    // input NaN could meet that default NaN.
    for (float& m : c.magnitudes)
        if (specials.nans || rng.below(2)) m = magnitude(m);
    c.codes.resize(static_cast<size_t>(codes_count + 4));
    fill_bytes(rng, c.codes);
    c.query_magnitude_squared = rng.below(4) == 0 ? value(rng, dense(specials)) : 1.5f;
    if (specials.nans) c.query_magnitude_squared = magnitude(c.query_magnitude_squared);
    return c;
}

std::vector<int32_t> subspace_counts() {
    std::vector<int32_t> counts{-1, 0};
    for (int32_t m = 1; m <= 200; m += 1 + m / 16) counts.push_back(m);
    return counts;
}

Hash hash_calls(decltype(&ostrel_assemble_and_sum_f32_512) fn, const char*, uint64_t seed) {
    Rng rng{seed};
    Hash h;
    uint32_t case_index = 0;
    for (int32_t m : subspace_counts())
        for (int r = 0; r < 3; ++r) {
            PqCase c = pq_case(rng, case_index++, m, m > 0 ? m : 0);
            h.add(fn(c.sums.data(), c.clusters, c.codes.data(), c.codes_offset, m));
        }
    return h;
}

Hash hash_calls(decltype(&ostrel_pq_decoded_cosine_similarity_f32_512) fn, const char*, uint64_t seed) {
    Rng rng{seed};
    Hash h;
    uint32_t case_index = 0;
    for (int32_t m : subspace_counts())
        for (int r = 0; r < 3; ++r) {
            PqCase c = pq_case(rng, case_index++, m, m > 0 ? m : 0);
            h.add(fn(c.codes.data(), c.codes_offset, m, c.clusters, c.sums.data(), c.magnitudes.data(),
                     c.query_magnitude_squared));
        }
    return h;
}

// Bulk scoring: 32 code bytes and 256 u16 entries per subspace.
struct BulkCase {
    int32_t subspaces;
    std::vector<uint8_t> codes;
    std::vector<uint16_t> partials, magnitudes;
    float delta, base, magnitude_delta, magnitude_base, query_magnitude_squared;
};

// Dequantization parameters: plain, scaled so shifted sums sweep many exponents (the reciprocal's inputs,
// subnormal and huge ones included), or special.
// With NaN inputs, no huge parameters: an overflow to inf could make a default NaN meet the input NaN.
float parameter(Rng& rng, uint32_t kind, Specials specials) {
    switch (kind % 4) {
        case 0: return value(rng, kNoSpecials);
        case 1:
            if (specials.nans) return value(rng, kNoSpecials);
            return from_bits((static_cast<uint32_t>(rng.next()) & 0x807fffffu) | (1u + rng.below(253)) << 23);
        case 2: return from_bits(static_cast<uint32_t>(rng.next()) & 0x00ffffffu);  // tiny
        default: return value(rng, dense(specials));
    }
}

BulkCase bulk_case(Rng& rng, uint32_t case_index, int32_t subspaces, int32_t blocks, int64_t block_stride) {
    BulkCase c;
    c.subspaces = subspaces;
    const size_t m = static_cast<size_t>(subspaces > 0 ? subspaces : 0);
    c.codes.resize(static_cast<size_t>(blocks > 0 ? blocks : 1) * static_cast<size_t>(block_stride) + 32 * m);
    fill_bytes(rng, c.codes);
    c.partials.resize(256 * m);
    c.magnitudes.resize(256 * m);
    fill_u16(rng, c.partials, case_index % 3);
    fill_u16(rng, c.magnitudes, (case_index / 3) % 3);
    const Specials specials = specials_for(case_index);
    c.delta = parameter(rng, case_index, specials);
    c.base = parameter(rng, case_index / 4, specials);
    c.magnitude_delta = parameter(rng, case_index / 2, specials);
    c.magnitude_base = parameter(rng, case_index / 8, specials);
    c.query_magnitude_squared = rng.below(4) == 0 ? value(rng, dense(specials)) : 0.75f;
    if (specials.nans) {  // w = fma(M, magnitude_delta, magnitude_base) >= 0 and r = q * w >= 0: no default NaN
        c.magnitude_delta = magnitude(c.magnitude_delta);
        c.magnitude_base = magnitude(c.magnitude_base);
        c.query_magnitude_squared = magnitude(c.query_magnitude_squared);
    }
    return c;
}

constexpr std::initializer_list<int32_t> kBulkSubspaces = {-1, 0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 64, 100};

using BulkFn = decltype(&ostrel_bulk_quantized_shuffle_dot_f32_512);

Hash hash_calls(BulkFn fn, const char*, uint64_t seed) {
    Rng rng{seed};
    Hash h;
    uint32_t case_index = 0;
    for (int32_t m : kBulkSubspaces)
        for (int r = 0; r < 12; ++r) {
            BulkCase c = bulk_case(rng, case_index++, m, 1, 0);
            std::vector<float> scores = sentinel_floats(34);
            fn(c.codes.data(), m, c.partials.data(), scores.data() + 1, c.delta, c.base);
            h.add(scores);
        }
    return h;
}

Hash hash_calls(decltype(&ostrel_bulk_quantized_shuffle_cosine_f32_512) fn, const char*, uint64_t seed) {
    Rng rng{seed};
    Hash h;
    uint32_t case_index = 0;
    for (int32_t m : kBulkSubspaces)
        for (int r = 0; r < 12; ++r) {
            BulkCase c = bulk_case(rng, case_index++, m, 1, 0);
            std::vector<float> scores = sentinel_floats(34);
            fn(c.codes.data(), m, c.partials.data(), c.magnitudes.data(), scores.data() + 1, c.delta, c.base,
               c.magnitude_delta, c.magnitude_base, c.query_magnitude_squared);
            h.add(scores);
        }
    return h;
}

// ---- Many per call ----------------------------------------------------------------------------------

using ManyFn = decltype(&ostrel_dot_product_f32_many);

// Float32 rows as they are; the f16 / bf16 rows' fillers below.
struct FloatRows {
    using Row = float;
    void fill_rows(Rng& rng, std::vector<float>& v, Specials s) const { fill(rng, v, s); }
    Specials query_specials(Specials s) const { return s; }
};

template <class Rows, class Fn>
Hash many_cases(Fn fn, uint64_t seed, Rows row_kind) {
    Rng rng{seed};
    Hash h;
    uint32_t case_index = 0;
    for (int32_t length : {-1, 0, 1, 2, 5, 7, 8, 16, 17, 33, 100, 300, 768})
        for (int64_t queries : {-1, 0, 1, 3, 5})
            for (int64_t rows : {0, 1, 7, 17, 40}) {
                const int32_t width = rng.pick({128, 256, 512});
                const int64_t positive_length = length > 0 ? length : 0;
                const int64_t query_stride = positive_length + rng.below(3);
                const int64_t row_stride = positive_length + rng.below(3);
                const int64_t out_stride = rows + rng.below(3);
                const int64_t q = queries > 0 ? queries : 0;
                std::vector<float> query_data(static_cast<size_t>(q * query_stride + positive_length + 1));
                std::vector<typename Rows::Row> row_data(static_cast<size_t>(rows * row_stride + positive_length + 1));
                fill(rng, query_data, row_kind.query_specials(specials_for(case_index)));
                row_kind.fill_rows(rng, row_data, specials_for(case_index, 1));
                ++case_index;
                std::vector<float> out = sentinel_floats(static_cast<size_t>(q * out_stride + 1));
                fn(width, query_data.data(), query_stride, queries, row_data.data(), row_stride, rows, length,
                   out.data(), out_stride);
                h.add(out);
            }
    return h;
}

Hash hash_calls(ManyFn fn, const char*, uint64_t seed) { return many_cases(fn, seed, FloatRows{}); }

using IdsFn = decltype(&ostrel_dot_product_f32_ids);

template <class Rows, class Fn>
Hash ids_cases(Fn fn, uint64_t seed, Rows row_kind) {
    Rng rng{seed};
    Hash h;
    uint32_t case_index = 0;
    for (int32_t length : {-1, 0, 2, 5, 16, 31, 128, 300})
        for (int64_t count : {-1, 0, 1, 10, 100}) {
            const int32_t width = rng.pick({128, 256, 512});
            const int64_t positive_length = length > 0 ? length : 0;
            const int64_t row_count = 1 + rng.below(50);
            const int64_t row_stride = positive_length + rng.below(3);
            std::vector<float> query(static_cast<size_t>(positive_length + 1));
            std::vector<typename Rows::Row> rows(static_cast<size_t>(row_count * row_stride + positive_length + 1));
            fill(rng, query, row_kind.query_specials(specials_for(case_index)));
            row_kind.fill_rows(rng, rows, specials_for(case_index, 1));
            ++case_index;
            std::vector<int64_t> id_list(static_cast<size_t>(count > 0 ? count : 0));
            for (int64_t& id : id_list) id = rng.below(static_cast<uint32_t>(row_count));  // any order, repeats
            std::vector<float> out = sentinel_floats(id_list.size() + 1);
            fn(width, query.data(), rows.data(), row_stride, id_list.data(), count, length, out.data());
            h.add(out);
        }
    return h;
}

Hash hash_calls(IdsFn fn, const char*, uint64_t seed) { return ids_cases(fn, seed, FloatRows{}); }

template <class Call>
Hash pq_many(uint64_t seed, Call call) {
    Rng rng{seed};
    Hash h;
    uint32_t case_index = 0;
    for (int32_t m : {-1, 0, 1, 8, 15, 16, 17, 33, 64, 196})
        for (int64_t count : {-1, 0, 1, 5, 33}) {
            const int64_t positive_m = m > 0 ? m : 0;
            const int64_t stride = positive_m + rng.below(3);
            PqCase c = pq_case(rng, case_index++, m, static_cast<int32_t>((count > 0 ? count : 0) * stride + positive_m));
            std::vector<float> out = sentinel_floats(static_cast<size_t>(count > 0 ? count + 1 : 1));
            call(c, stride, count, out.data());
            h.add(out);
        }
    return h;
}

Hash hash_calls(decltype(&ostrel_assemble_and_sum_f32_512_many) fn, const char*, uint64_t seed) {
    return pq_many(seed, [fn](const PqCase& c, int64_t stride, int64_t count, float* out) {
        fn(c.sums.data(), c.clusters, c.codes.data(), stride, count, c.subspaces, out);
    });
}

Hash hash_calls(decltype(&ostrel_pq_decoded_cosine_similarity_f32_512_many) fn, const char*, uint64_t seed) {
    return pq_many(seed, [fn](const PqCase& c, int64_t stride, int64_t count, float* out) {
        fn(c.codes.data(), stride, count, c.subspaces, c.clusters, c.sums.data(), c.magnitudes.data(),
           c.query_magnitude_squared, out);
    });
}

using TableFn = decltype(&ostrel_partial_sums_dot_table_f32_512);

Hash hash_calls(TableFn fn, const char*, uint64_t seed) {
    Rng rng{seed};
    Hash h;
    uint32_t case_index = 0;
    for (int32_t length : {-1, 0, 1, 2, 3, 4, 8, 15, 16, 17, 32})
        for (int32_t subspaces : {-1, 0, 1, 7, 16})
            for (int32_t clusters : {0, 3, 16, 256}) {
                if (clusters == 256 && length > 8) continue;  // keeps the corpus quick under emulation
                const bool with_best = rng.below(2) == 0;
                const int32_t positive_length = length > 0 ? length : 0;
                const int32_t m = subspaces > 0 ? subspaces : 0;
                std::vector<std::vector<float>> codebooks(static_cast<size_t>(m));
                std::vector<const float*> pointers;
                for (std::vector<float>& codebook : codebooks) {
                    codebook.resize(static_cast<size_t>(clusters * positive_length + 1));
                    fill(rng, codebook, specials_for(case_index));
                    pointers.push_back(codebook.data());
                }
                std::vector<float> query(static_cast<size_t>(m * positive_length + 1));
                fill(rng, query, specials_for(case_index, 1));
                ++case_index;
                std::vector<float> sums = sentinel_floats(static_cast<size_t>(m * clusters + 1));
                std::vector<float> best = sentinel_floats(static_cast<size_t>(m + 1));
                fn(pointers.data(), subspaces, length, clusters, query.data(), sums.data(),
                   with_best ? best.data() : nullptr);
                h.add(sums);
                h.add(best);
            }
    return h;
}

using BulkManyFn = decltype(&ostrel_bulk_quantized_shuffle_dot_f32_512_many);

template <class Call>
Hash bulk_many_cases(uint64_t seed, Call call) {
    Rng rng{seed};
    Hash h;
    uint32_t case_index = 0;
    for (int32_t m : {-1, 0, 1, 3, 16, 17, 64})
        for (int64_t blocks : {-1, 0, 1, 3}) {
            const int64_t stride = 32 * (m > 0 ? m : 0) + rng.pick({0, 1, 32});
            BulkCase c = bulk_case(rng, case_index++, m, static_cast<int32_t>(blocks), stride);
            std::vector<float> scores = sentinel_floats(static_cast<size_t>(32 * (blocks > 0 ? blocks : 0) + 1));
            call(c, stride, blocks, scores.data());
            h.add(scores);
        }
    return h;
}

Hash hash_calls(BulkManyFn fn, const char*, uint64_t seed) {
    return bulk_many_cases(seed, [fn](const BulkCase& c, int64_t stride, int64_t blocks, float* scores) {
        fn(c.codes.data(), stride, blocks, c.subspaces, c.partials.data(), scores, c.delta, c.base);
    });
}

Hash hash_calls(decltype(&ostrel_bulk_quantized_shuffle_cosine_f32_512_many) fn, const char*, uint64_t seed) {
    return bulk_many_cases(seed, [fn](const BulkCase& c, int64_t stride, int64_t blocks, float* scores) {
        fn(c.codes.data(), stride, blocks, c.subspaces, c.partials.data(), c.magnitudes.data(), scores, c.delta,
           c.base, c.magnitude_delta, c.magnitude_base, c.query_magnitude_squared);
    });
}

// ---- Half, bfloat16, 8-bit and binary elements ----------------------------------------------------

// A 16-bit element with the case's specials: bf16 is the upper half of a float32 value (a NaN keeps a
// nonzero fraction); f16 values span 2^-10 .. 2^10 with full fractions, and its NaN carries the case's
// payload (fraction bits 13..22 of the float32 one, kind kept).
uint16_t half_value(Rng& rng, Specials specials, bool bf16) {
    if (bf16) {
        uint32_t b;
        const float f = value(rng, specials);
        std::memcpy(&b, &f, sizeof b);
        uint16_t h = static_cast<uint16_t>(b >> 16);
        if ((h & 0x7f80u) == 0x7f80u && (b & 0x7fffffu) != 0) h = static_cast<uint16_t>(h | 1u);
        return h;
    }
    const uint32_t r = static_cast<uint32_t>(rng.next() >> 32);
    const uint32_t sign = (r & 1u) << 15, fraction = (r >> 8) & 0x3ffu;
    const bool special = specials.density == Density::kDense  ? rng.below(4) == 0
                         : specials.density == Density::kRare ? rng.below(64) == 0
                                                              : false;
    if (special) {
        switch (rng.below(8)) {
            case 0: case 1: case 2:
                if (!specials.nans) return static_cast<uint16_t>(sign | 0x7c00u);  // +-inf
                return static_cast<uint16_t>((specials.nan >> 16 & 0x8000u) | 0x7c00u | (specials.nan >> 13 & 0x3ffu) | 1u);
            case 3: return static_cast<uint16_t>(sign);                    // +-0
            case 4: case 5: return static_cast<uint16_t>(sign | fraction);  // subnormal
            case 6: return static_cast<uint16_t>(sign | 0x7bffu);          // largest finite
            default: return static_cast<uint16_t>(sign | 0x0400u | fraction);  // smallest normals
        }
    }
    return static_cast<uint16_t>(sign | (5u + rng.below(21)) << 10 | fraction);
}

// The float32 specials of a query scored against such elements: its NaN is the widened element NaN, so
// one payload per case holds across both operands.
Specials widened_specials(Specials specials, bool bf16) {
    if (bf16) {
        uint32_t h = specials.nan >> 16;
        if ((specials.nan & 0x7fffffu) != 0) h |= 1u;
        specials.nan = h << 16;
    } else {
        specials.nan = (specials.nan & 0x80000000u) | 0x7fc00000u | (specials.nan & 0x007fe000u) | 1u << 13;
    }
    return specials;
}

void fill_half(Rng& rng, std::vector<uint16_t>& v, Specials specials, bool bf16) {
    for (uint16_t& x : v) x = half_value(rng, specials, bf16);
}

using HalfFn = float (*)(int32_t, const uint16_t*, int32_t, const uint16_t*, int32_t, int32_t);

Hash half(HalfFn fn, bool bf16, uint64_t seed) {
    Rng rng{seed};
    Hash h;
    std::vector<uint16_t> a(kLongest + 2 * kPad), b(kLongest + 2 * kPad);
    uint32_t case_index = 0;
    for (int32_t n : dense_lengths())
        for (int32_t width : {0, 256, 512}) {
            fill_half(rng, a, specials_for(case_index), bf16);
            fill_half(rng, b, specials_for(case_index, 1), bf16);
            ++case_index;
            const int32_t a_offset = rng.pick({-3, -1, 0, 1, 2, 5});
            const int32_t b_offset = rng.pick({-2, 0, 1, 3});
            h.add(fn(width, a.data() + kPad, a_offset, b.data() + kPad, b_offset, n));
        }
    return h;
}

// f16 / bf16 rows; the queries' NaN is the widened row NaN.
struct HalfRows {
    using Row = uint16_t;
    bool bf16;
    void fill_rows(Rng& rng, std::vector<uint16_t>& v, Specials s) const { fill_half(rng, v, s, bf16); }
    Specials query_specials(Specials s) const { return widened_specials(s, bf16); }
};

// Bytes: random, or runs at the extremes (-128, 127, 0, 255 as the type allows), so long sums cross
// every path's lane-flush point.
template <class E>
void fill_small(Rng& rng, std::vector<E>& v) {
    const uint32_t kind = rng.below(3);
    for (E& x : v) {
        const uint32_t r = static_cast<uint32_t>(rng.next());
        x = static_cast<E>(kind == 0 ? r : kind == 1 ? (r & 1u ? 0x80u : 0x7fu) : (r & 1u ? 0xffu : 0x00u));
    }
}

std::vector<int32_t> exact_lengths() {
    std::vector<int32_t> lengths = dense_lengths();
    lengths.push_back(600000);  // past every path's flush point at the largest terms
    return lengths;
}

template <class E>
Hash exact(int64_t (*fn)(const E*, int32_t, const E*, int32_t, int32_t), uint64_t seed) {
    Rng rng{seed};
    Hash h;
    for (int32_t n : exact_lengths()) {
        std::vector<E> a(static_cast<size_t>((n > 0 ? n : 0) + 2 * kPad)), b(a.size());
        fill_small(rng, a);
        fill_small(rng, b);
        const int32_t a_offset = rng.pick({-3, 0, 1});  // one statement each: a fixed draw order
        const int32_t b_offset = rng.pick({-2, 0, 5});
        h.add_word64(static_cast<uint64_t>(fn(a.data() + kPad, a_offset, b.data() + kPad, b_offset, n)));
    }
    return h;
}

// The integer and bit many forms: out filled with a sentinel, hashed whole.
template <class E, class Out, class Fn>
Hash exact_many(Fn fn, uint64_t seed, int32_t unit) {
    Rng rng{seed};
    Hash h;
    for (int32_t length : {-1, 0, 1, 7, 8, 9, 16, 17, 33, 100, 300, 784})
        for (int64_t queries : {-1, 0, 1, 3, 5})
            for (int64_t rows : {0, 1, 7, 17}) {
                const int64_t bytes = length > 0 ? (length + unit - 1) / unit : 0;
                const int64_t stride = bytes + rng.below(3), out_stride = rows + rng.below(3);
                const int64_t q = queries > 0 ? queries : 0;
                std::vector<E> query_data(static_cast<size_t>(q * stride + bytes + 1));
                std::vector<E> row_data(static_cast<size_t>(rows * stride + bytes + 1));
                fill_small(rng, query_data);
                fill_small(rng, row_data);
                std::vector<Out> out(static_cast<size_t>(q * out_stride + 1), static_cast<Out>(kSentinel));
                fn(query_data.data(), stride, queries, row_data.data(), stride, rows, length, out.data(), out_stride);
                h.add_words(out);
            }
    return h;
}

template <class E, class Out, class Fn>
Hash exact_ids(Fn fn, uint64_t seed, int32_t unit) {
    Rng rng{seed};
    Hash h;
    for (int32_t length : {-1, 0, 2, 5, 16, 31, 128, 300, 784})
        for (int64_t count : {-1, 0, 1, 10, 100}) {
            const int64_t bytes = length > 0 ? (length + unit - 1) / unit : 0;
            const int64_t row_count = 1 + rng.below(50), stride = bytes + rng.below(3);
            std::vector<E> query(static_cast<size_t>(bytes + 1)), rows(static_cast<size_t>(row_count * stride + bytes + 1));
            fill_small(rng, query);
            fill_small(rng, rows);
            std::vector<int64_t> id_list(static_cast<size_t>(count > 0 ? count : 0));
            for (int64_t& id : id_list) id = rng.below(static_cast<uint32_t>(row_count));
            std::vector<Out> out(id_list.size() + 1, static_cast<Out>(kSentinel));
            fn(query.data(), rows.data(), stride, id_list.data(), count, length, out.data());
            h.add_words(out);
        }
    return h;
}

Hash hamming(uint64_t seed) {
    Rng rng{seed};
    Hash h;
    std::vector<int32_t> lengths;
    for (int32_t n = -3; n <= 1100; ++n) lengths.push_back(n);
    lengths.push_back(640000);
    for (int32_t n : lengths) {
        std::vector<uint8_t> a(static_cast<size_t>((n > 0 ? (n + 7) / 8 : 0) + 2 * kPad)), b(a.size());
        fill_small(rng, a);
        fill_small(rng, b);
        const int32_t a_offset = rng.pick({-3, 0, 1});
        const int32_t b_offset = rng.pick({-2, 0, 5});
        h.add_word64(ostrel_hamming_b1(a.data() + kPad, a_offset, b.data() + kPad, b_offset, n));
    }
    return h;
}

// The element types' rows, by signature (f16 and bf16 share theirs: the name tells them apart).
bool names_bf16(const char* name) { return std::strstr(name, "bf16") != nullptr; }
Hash hash_calls(HalfFn fn, const char* name, uint64_t seed) { return half(fn, names_bf16(name), seed); }
Hash hash_calls(decltype(&ostrel_dot_product_f16_many) fn, const char* name, uint64_t seed) {
    return many_cases(fn, seed, HalfRows{names_bf16(name)});
}
Hash hash_calls(decltype(&ostrel_dot_product_f16_ids) fn, const char* name, uint64_t seed) {
    return ids_cases(fn, seed, HalfRows{names_bf16(name)});
}
Hash hash_calls(decltype(&ostrel_dot_product_i8) fn, const char*, uint64_t seed) { return exact(fn, seed); }
Hash hash_calls(decltype(&ostrel_dot_product_u8) fn, const char*, uint64_t seed) { return exact(fn, seed); }
Hash hash_calls(decltype(&ostrel_dot_product_i8_many) fn, const char*, uint64_t seed) {
    return exact_many<int8_t, int64_t>(fn, seed, 1);
}
Hash hash_calls(decltype(&ostrel_dot_product_u8_many) fn, const char*, uint64_t seed) {
    return exact_many<uint8_t, int64_t>(fn, seed, 1);
}
Hash hash_calls(decltype(&ostrel_dot_product_i8_ids) fn, const char*, uint64_t seed) {
    return exact_ids<int8_t, int64_t>(fn, seed, 1);
}
Hash hash_calls(decltype(&ostrel_dot_product_u8_ids) fn, const char*, uint64_t seed) {
    return exact_ids<uint8_t, int64_t>(fn, seed, 1);
}
Hash hash_calls(decltype(&ostrel_hamming_b1), const char*, uint64_t seed) { return hamming(seed); }
Hash hash_calls(decltype(&ostrel_hamming_b1_many) fn, const char*, uint64_t seed) {
    return exact_many<uint8_t, uint64_t>(fn, seed, 8);
}
Hash hash_calls(decltype(&ostrel_hamming_b1_ids) fn, const char*, uint64_t seed) {
    return exact_ids<uint8_t, uint64_t>(fn, seed, 8);
}

struct Entry {
    const char* name;
    Hash (*run)(uint64_t seed);
};

// Every ext function (functions.def), one row each, hashed by the overload for its signature; the seed
// is the row's place in the list, so a row's inputs never depend on another's.
const Entry kEntries[] = {
#define OSTREL_EXT_FN(name, ...) \
    {"ostrel_" #name, [](uint64_t seed) { return hash_calls(ostrel_##name, "ostrel_" #name, seed); }},
#include "ext/functions.def"
#undef OSTREL_EXT_FN
};

}  // namespace

int main() {
    std::printf("path %s\n", ostrel_ext_path_name());
    uint64_t seed = 0;
    for (const Entry& e : kEntries) {
        const Hash h = e.run(++seed);
        std::printf("%s %016llx %016llx\n", e.name, static_cast<unsigned long long>(h.canonical),
                    static_cast<unsigned long long>(h.exact));
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
