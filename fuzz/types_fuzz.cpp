// Differential fuzzing of the f16, bf16, i8, u8 and binary functions on every path this CPU runs (every
// path's table is linked in): f16/bf16 single, many and ids calls against the same path's float32
// single call on the widened operands (tests/reference/elements.h widens them); i8/u8 against the exact
// int64 model and Hamming against the bit model (tests/reference/exact.h). Lengths 0 .. 300 (bits
// 0 .. 2400), counts 0 .. 12, 16-bit patterns of any kind, extreme bytes; inputs are exact-size heap
// buffers, so a read past any of them is an AddressSanitizer report.
#include <cpuid.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ext/dispatch/path_table.h"
#include "fuzz_input.h"
#include "reference/elements.h"
#include "reference/exact.h"

namespace {

using ostrel_fuzz::Buffer;
using ostrel_fuzz::Input;
using ostrel_simd::ext::PathTable;

// CPUID leaf 1 ECX bit 29 (Clang 14's __builtin_cpu_supports does not know "f16c").
bool has_f16c() {
    // The registers are filled only if leaf 1 exists. The && reads ecx after that check, so it is
    // never used uninitialized.
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 29)) != 0;
}

const PathTable* pick_path(Input& in) {
    const PathTable* tables[3] = {&ostrel_simd::ext::kScalarTable, nullptr, nullptr};
    size_t n = 1;
    // F16C has its own CPUID bit, so AVX2 and FMA alone do not admit the AVX2 table here.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && has_f16c())
        tables[n++] = &ostrel_simd::ext::kAvx2Table;
    if (ostrel_fuzz::cpu_has_avx512()) tables[n++] = &ostrel_simd::ext::kAvx512Table;
    return tables[in.integer<size_t>(0, n - 1)];
}

// One flag sets the style of the whole buffer. In extreme mode a byte element is 0x80 or 0x7f,
// that is -128 or 127 for int8_t and 128 or 127 for uint8_t. Otherwise 16 bits are drawn and a
// byte type keeps the low half: 0x1234 becomes 0x34.
template <class T>
Buffer<T> consume(Input& in, size_t n) {
    Buffer<T> v(n);
    const bool extremes = in.flag();
    for (size_t i = 0; i < n; ++i) v[i] = extremes ? static_cast<T>(in.flag() ? 0x80 : 0x7f) : static_cast<T>(in.integer<uint16_t>(0, 0xffff));
    return v;
}

std::vector<float> widen(const Buffer<uint16_t>& v, bool bf16) {
    std::vector<float> r(v.size());
    for (size_t k = 0; k < v.size(); ++k) r[k] = bf16 ? ostrel_ref::widen_bf16(v[k]) : ostrel_ref::widen_f16(v[k]);
    return r;
}

// Checks the 16-bit float kernels by widening the operands first and scoring them with the float32
// kernel of the same table and width. Results must match bit for bit, except that any NaN equals
// any NaN.
void fuzz_widened(Input& in, const PathTable& t) {
    const bool bf16 = in.flag(), dot = in.flag();
    const int32_t widths[] = {512, 256, 0};
    const int32_t width = in.pick(widths);
    const int32_t n = in.integer<int32_t>(0, 300);
    const auto f32 = dot ? t.dot_product_f32 : t.euclidean_f32;
    const auto score32 = [&](const float* a, const float* b) {
        return f32(width, a, 0, b, 0, n);
    };
    const int64_t count = in.integer<int64_t>(0, 12);
    const Buffer<uint16_t> a = consume<uint16_t>(in, static_cast<size_t>(n));
    const Buffer<uint16_t> rows = consume<uint16_t>(in, static_cast<size_t>(count * n));
    const std::vector<float> a32 = widen(a, bf16), rows32 = widen(rows, bf16);
    // With no rows there is no first row for the single call to read; the many and ids calls below
    // still run with a count of zero.
    if (count > 0) {
        const auto single = bf16 ? (dot ? t.dot_product_bf16 : t.euclidean_bf16) : (dot ? t.dot_product_f16 : t.euclidean_f16);
        ostrel_fuzz::expect_same("single", score32(a32.data(), rows32.data()), single(width, a.data(), 0, rows.data(), 0, n));
    }
    // One float32 query against the rows: many (one query) and ids in reverse order.
    std::vector<float> query(static_cast<size_t>(n));
    // Unlike the single call, which takes two 16-bit operands, the many and ids calls take a
    // float32 query, so it is drawn directly and may hold NaN or infinities.
    for (float& x : query) x = in.value();
    // One slot more than the results, to reveal a write past the count.
    std::vector<float> got(static_cast<size_t>(count) + 1, 12345.0f), by_id(got);
    const auto many = bf16 ? (dot ? t.dot_product_bf16_many : t.euclidean_bf16_many) : (dot ? t.dot_product_f16_many : t.euclidean_f16_many);
    const auto ids = bf16 ? (dot ? t.dot_product_bf16_ids : t.euclidean_bf16_ids) : (dot ? t.dot_product_f16_ids : t.euclidean_f16_ids);
    many(width, query.data(), n, 1, rows.data(), n, count, n, got.data(), count);
    std::vector<int64_t> order(static_cast<size_t>(count));
    // For count 4 the order is 3, 2, 1, 0. Mixing up list position and row number would thus put
    // scores in the wrong slots.
    for (int64_t k = 0; k < count; ++k) order[static_cast<size_t>(k)] = count - 1 - k;
    ids(width, query.data(), rows.data(), n, order.data(), count, n, by_id.data());
    for (int64_t k = 0; k < count; ++k) {
        const float want = score32(query.data(), rows32.data() + k * n);
        ostrel_fuzz::expect_same("many", want, got[static_cast<size_t>(k)]);
        // Row k was requested at position count - 1 - k, so with count 4 the score of row 0 is in
        // by_id[3].
        ostrel_fuzz::expect_same("ids", want, by_id[static_cast<size_t>(count - 1 - k)]);
    }
    if (got.back() != 12345.0f || by_id.back() != 12345.0f) ostrel_fuzz::mismatch("slot past the count", 12345.0f, got.back());
}

// Integer results are compared exactly, so the values are printed in decimal. Hamming counts are
// cast to signed for this; at most 2400, they fit easily.
[[noreturn]] void integer_mismatch(const char* what, int64_t want, int64_t got) {
    std::fprintf(stderr, "MISMATCH %s: model %lld, library %lld\n", what, static_cast<long long>(want),
                 static_cast<long long>(got));
    std::abort();
}

// Compares the byte kernels with an exact integer model. At length 300 a squared distance can
// reach 300 * 255 * 255 = 19507500, above 2^24, where a float no longer holds every integer.
template <class E>
void fuzz_exact(Input& in, const PathTable& t, bool dot) {
    const int32_t n = in.integer<int32_t>(0, 300);
    // At least one row, because the single call reads the first; at most 12, which many_out has
    // room for.
    const int64_t count = in.integer<int64_t>(1, 12);
    const Buffer<E> a = consume<E>(in, static_cast<size_t>(n)), rows = consume<E>(in, static_cast<size_t>(count * n));
    const auto model = dot ? ostrel_ref::exact_dot<E> : ostrel_ref::exact_l2<E>;
    int64_t single, many_out[13];
    // True for int8_t, where -1 stays negative, and false for uint8_t, where it becomes 255. The
    // choice has to be made at compile time, since the branch for the other type would pass
    // pointers of the wrong element type.
    if constexpr (sizeof(E) == 1 && static_cast<E>(-1) < 0) {
        single = (dot ? t.dot_product_i8 : t.euclidean_i8)(a.data(), 0, rows.data(), 0, n);
        (dot ? t.dot_product_i8_many : t.euclidean_i8_many)(a.data(), n, 1, rows.data(), n, count, n, many_out, count);
    } else {
        single = (dot ? t.dot_product_u8 : t.euclidean_u8)(a.data(), 0, rows.data(), 0, n);
        (dot ? t.dot_product_u8_many : t.euclidean_u8_many)(a.data(), n, 1, rows.data(), n, count, n, many_out, count);
    }
    const int64_t want = model(a.data(), rows.data(), n);
    if (single != want) integer_mismatch("single", want, single);
    // Row 0 is checked again here, so the single and the bulk result are both held to the same
    // model value.
    for (int64_t k = 0; k < count; ++k) {
        const int64_t w = model(a.data(), rows.data() + k * n, n);
        if (many_out[k] != w) integer_mismatch("many", w, many_out[k]);
    }
}

void fuzz_hamming(Input& in, const PathTable& t) {
    const int32_t bits = in.integer<int32_t>(0, 2400);
    // Rounds up to whole bytes: 0 bits take 0 bytes, 9 take 2 and 2400 take 300. When bits is not
    // a multiple of 8, the spare bits of the last byte hold fuzzer data rather than zeros.
    const int64_t bytes = (bits + 7) / 8, count = in.integer<int64_t>(1, 12);
    const Buffer<uint8_t> a = consume<uint8_t>(in, static_cast<size_t>(bytes));
    const Buffer<uint8_t> rows = consume<uint8_t>(in, static_cast<size_t>(count * bytes));
    uint64_t many_out[13];
    t.hamming_b1_many(a.data(), bytes, 1, rows.data(), bytes, count, bits, many_out, count);
    // The single call scores the first row, which exists even for zero bits because count is at
    // least 1.
    const uint64_t single = t.hamming_b1(a.data(), 0, rows.data(), 0, bits);
    if (single != ostrel_ref::hamming_bits(a.data(), rows.data(), bits))
        integer_mismatch("hamming", static_cast<int64_t>(ostrel_ref::hamming_bits(a.data(), rows.data(), bits)),
                         static_cast<int64_t>(single));
    for (int64_t k = 0; k < count; ++k) {
        const uint64_t w = ostrel_ref::hamming_bits(a.data(), rows.data() + k * bytes, bits);
        if (many_out[k] != w) integer_mismatch("hamming many", static_cast<int64_t>(w), static_cast<int64_t>(many_out[k]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const PathTable& t = *pick_path(in);
    // Two of the six values go to the 16-bit floats, one to each byte type, and 4 and 5 fall
    // through to Hamming.
    switch (in.integer<int>(0, 5)) {
        case 0: case 1: fuzz_widened(in, t); break;
        case 2: fuzz_exact<int8_t>(in, t, in.flag()); break;
        case 3: fuzz_exact<uint8_t>(in, t, in.flag()); break;
        default: fuzz_hamming(in, t); break;
    }
    return 0;
}
