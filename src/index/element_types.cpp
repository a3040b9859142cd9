/*
 * Converts float32 rows into narrower stored forms and widens 16-bit float patterns back to
 * float32. Names, bit widths and row sizes come from one table, so parsing, choices and storage
 * sizes agree. The half and u8 conversions throw on a value they cannot hold, while i8 and b1
 * first need a scale or column means, which the caller computes and passes in. Widening runs a
 * vector loop over whole groups of 8 and hands the rest to a scalar loop, so both have to give the
 * same bits for a pattern.
 */
#include "element_types.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "named_rows.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace ostrel_search {
namespace {

// The first row doubles as the answer for a type that matches no row, so f32 has to stay first.
const ElementTypeInfo kElementTypes[] = {
    {ElementType::f32, "f32", 32, false}, {ElementType::f16, "f16", 16, true}, {ElementType::bf16, "bf16", 16, true},
    {ElementType::u8, "u8", 8, false},    {ElementType::i8, "i8", 8, false},    {ElementType::b1, "b1", 1, false},
};

uint32_t bits_of(float value) {
    uint32_t x;
    // Copying the bytes reads the pattern without breaking the aliasing rules, as a pointer cast
    // would.
    std::memcpy(&x, &value, sizeof x);
    return x;
}

// `value` shifted right by `shift` (1 to 31), rounded to nearest, ties to even.
uint32_t shift_round_even(uint32_t value, int shift) {
    // With shift 2, 6 gives kept 1 and rest 2, a tie on an odd value, so it becomes 2; 10 gives
    // kept 2 and the same tie, and stays 2. A shift of 0 would make `half` a shift by -1, which is
    // undefined.
    const uint32_t kept = value >> shift, rest = value & ((1u << shift) - 1), half = 1u << (shift - 1);
    return kept + ((rest > half || (rest == half && (kept & 1u) != 0)) ? 1u : 0u);
}

}  // namespace

const ElementTypeInfo& element_type_info(ElementType type) {
    for (const ElementTypeInfo& info : kElementTypes)
        if (info.type == type) return info;
    return kElementTypes[0];
}

const char* element_type_name(ElementType type) { return element_type_info(type).name; }

std::vector<ElementType> element_types() {
    std::vector<ElementType> all;
    for (const ElementTypeInfo& info : kElementTypes) all.push_back(info.type);
    return all;
}

bool is_half(ElementType type) { return element_type_info(type).half; }

bool scores_as_f32(ElementType type) { return type == ElementType::f32 || is_half(type); }

bool parse_element_type(const std::string& text, ElementType* type) {
    // An unknown name leaves *type as it was, so a default set by the caller survives a false
    // return.
    const ElementTypeInfo* row = row_named(kElementTypes, text);
    if (row != nullptr) *type = row->type;
    return row != nullptr;
}

std::string element_type_choices(const char* separator, const char* last_separator) {
    return joined_names(kElementTypes, separator, last_separator);
}

int64_t bytes_per_vector(ElementType type, int32_t dim) {
    // Adding 7 rounds up to whole bytes: 10 one-bit elements give 17 / 8 = 2 bytes. The product is
    // formed in 64 bits, so a large dim cannot overflow it.
    return (static_cast<int64_t>(dim) * element_type_info(type).bits + 7) / 8;
}

uint16_t f16_from_f32(float value) {
    const uint32_t x = bits_of(value);
    const auto sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    const uint32_t magnitude = x & 0x7fffffffu;
    // A magnitude above the infinity's pattern is a NaN. 0x7e00 sets the whole exponent and the
    // quiet bit, so the result stays a NaN even when the kept payload bits are all 0.
    if (magnitude > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
    // 65520 is halfway between 65504, the largest finite f16, and 65536, and the tie goes to the
    // even pattern, the infinity's. Returning here also keeps larger exponents from spilling into
    // the sign bit below.
    if (magnitude >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // 65520 and up, inf: inf
    const uint32_t exponent = magnitude >> 23;
    if (exponent < 113) {
        // Below 2^-14: a multiple of 2^-24, the significand (implicit bit included) shifted into place.
        if (magnitude < 0x33000000u) return sign;  // below 2^-25 (2^-25 itself ties to the even 0)
        // The exponent is 102 to 112 here, so the shift is 24 to 14. For 2^-15 the exponent is 112
        // and 0x800000 >> 14 = 512, which is 512 * 2^-24. A value that rounds up to 1024 becomes
        // 0x0400, correctly the smallest normal.
        const uint32_t significand = (magnitude & 0x7fffffu) | 0x800000u;
        return static_cast<uint16_t>(sign | shift_round_even(significand, static_cast<int>(126 - exponent)));
    }
    // Normal: rebias the exponent (127 -> 15) and round 23 fraction bits to 10; a carry out of the
    // fraction moves to the next exponent, which is what the rounded value is.
    const uint32_t rebased = magnitude - (112u << 23);
    // For 1.0, 0x3f800000 less 112 << 23 is 0x07800000, and shifting by 13 gives 0x3c00.
    return static_cast<uint16_t>(sign | shift_round_even(rebased, 13));
}

uint16_t bf16_from_f32(float value) {
    const uint32_t x = bits_of(value);
    // NaNs leave before the rounding below, whose carry could run through their set bits into the
    // sign. Setting 0x0040 keeps a NaN whose payload lies only in the dropped half from turning
    // into an infinity.
    if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((x >> 16) | 0x0040u);
    // Adding 0x7fff plus the kept lowest bit rounds the low half to nearest, ties to even; the largest
    // finite values carry into the exponent and give the infinity.
    return static_cast<uint16_t>((x + 0x7fffu + ((x >> 16) & 1u)) >> 16);
}

namespace {

// The patterns after the last whole group of 8, one at a time.
void widen_halves_scalar(ElementType type, const uint16_t* x, size_t n, float* out) {
    for (size_t i = 0; i < n; ++i) {
        uint16_t h;
        // x may have any alignment, so the pattern is copied out instead of read through the
        // pointer.
        std::memcpy(&h, x + i, sizeof h);
        out[i] = type == ElementType::f16 ? f32_from_f16(h) : f32_from_bf16(h);
    }
}

#if defined(__x86_64__)
// vcvtph2ps widens exactly (subnormals included, a NaN quieted with its payload kept: f32_from_f16's
// rule). Needs F16C, AVX and the OS saving the ymm state.
bool f16c_usable() {
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const unsigned osxsave = 1u << 27, avx = 1u << 28, f16c = 1u << 29;
    if ((c & (osxsave | avx | f16c)) != (osxsave | avx | f16c)) return false;
    uint32_t low, high;
    // xgetbv is an invalid instruction unless the OSXSAVE bit is set, so the CPUID test above has
    // to come first.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0u));  // _xgetbv would need -mxsave
    // Bits 1 and 2 say that the OS saves the xmm and the upper ymm state; both are needed.
    return (low & 6u) == 6u;
}

// Call it only after f16c_usable() has said yes: the target attribute lets it compile without
// global flags but checks nothing at run time. It returns the count converted, a multiple of 8,
// such as 16 for n = 20.
__attribute__((target("avx,f16c"))) size_t widen_f16_f16c(const uint16_t* x, size_t n, float* out) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i))));
    return i;
}

// A bf16 pattern is the upper half of its float32: interleaving zeros below it (SSE2, every x86-64).
size_t widen_bf16_sse2(const uint16_t* x, size_t n, float* out) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        // `zero` comes first so that each pattern lands in the upper 16 bits of its 32-bit lane;
        // swapped operands would put it in the lower ones. The low unpack yields elements 0 to 3,
        // the high one 4 to 7.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(zero, h));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi16(zero, h));
    }
    return i;
}
#elif defined(__aarch64__)
// fcvtl widens exactly, with f32_from_f16's NaN rule; ushll by 16 places a bf16 pattern.
size_t widen_halves_neon(ElementType type, const uint16_t* x, size_t n, float* out) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint16x8_t h = vld1q_u16(x + i);
        if (type == ElementType::f16) {
            const float16x8_t f = vreinterpretq_f16_u16(h);
            vst1q_f32(out + i, vcvt_f32_f16(vget_low_f16(f)));
            vst1q_f32(out + i + 4, vcvt_high_f32_f16(f));
        } else {
            // The shift and the integer store move the bits unchanged, so a bf16 NaN is not
            // quieted, as in f32_from_bf16.
            vst1q_u32(reinterpret_cast<uint32_t*>(out + i), vshll_n_u16(vget_low_u16(h), 16));
            vst1q_u32(reinterpret_cast<uint32_t*>(out + i + 4), vshll_high_n_u16(h, 16));
        }
    }
    return i;
}
#endif

}  // namespace

void widen_halves(ElementType type, const uint16_t* x, size_t n, float* out) {
    size_t done = 0;
#if defined(__x86_64__)
    // The CPU is asked once per process, on the first call, and the language makes that
    // initialization thread-safe.
    static const bool f16c = f16c_usable();
    if (type == ElementType::bf16) done = widen_bf16_sse2(x, n, out);
    else if (f16c) done = widen_f16_f16c(x, n, out);
#elif defined(__aarch64__)
    done = widen_halves_neon(type, x, n, out);
#endif
    // Finishes from where the vector loop stopped; without F16C, `done` is still 0 for f16 and
    // this loop converts everything.
    widen_halves_scalar(type, x + done, n - done, out + done);
}

Matrix widened_rows(ElementType type, const uint16_t* x, int64_t n, int32_t dim) {
    Matrix m;
    // Matrix counts rows in 32 bits, so n has to fit in an int32_t.
    m.rows = static_cast<int32_t>(n);
    m.dim = dim;
    m.data.resize(static_cast<size_t>(n) * static_cast<size_t>(dim));
    widen_halves(type, x, m.data.size(), m.data.data());
    return m;
}

std::vector<uint16_t> halves_from_f32(ElementType type, const Matrix& m, const std::string& source) {
    std::vector<uint16_t> out(m.data.size());
    const bool f16 = type == ElementType::f16;
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = f16 ? f16_from_f32(m.data[i]) : bf16_from_f32(m.data[i]);
        // Testing the rounded pattern catches values that only rounding pushes out of range, and
        // infinities in the input. The mask drops the sign; a NaN passes because its fraction is
        // not 0.
        if ((out[i] & 0x7fffu) == (f16 ? 0x7c00u : 0x7f80u)) {
            std::ostringstream s;
            s.precision(9);
            s << source << ": row " << i / static_cast<size_t>(m.dim) << ", element " << i % static_cast<size_t>(m.dim)
              << ": " << m.data[i] << " is beyond the " << element_type_name(type) << " range (--dtype "
              << element_type_name(type) << " keeps the index's vectors in it)";
            throw InputError(s.str());
        }
    }
    return out;
}

std::vector<uint8_t> u8_from_f32(const Matrix& m, const std::string& source) {
    std::vector<uint8_t> out(m.data.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const double scaled = static_cast<double>(m.data[i]) * 255.0;
        const double k = std::nearbyint(scaled);
        // The comparison is negated so that a NaN, for which it is false, is refused too. 0.2f
        // scales to about 51.0000008 and is stored as 51; 0.5 scales to 127.5 and is refused; 2.0
        // gives a whole 510 and fails the range test.
        if (!(std::fabs(scaled - k) <= kU8Tolerance) || k < 0.0 || k > 255.0) {
            std::ostringstream s;
            s.precision(9);
            s << source << ": row " << i / static_cast<size_t>(m.dim) << ", element " << i % static_cast<size_t>(m.dim)
              << ": " << m.data[i] << " is not k/255 for an integer k from 0 to 255 (--dtype u8 stores "
              << "pixel/255 data as its pixels)";
            throw InputError(s.str());
        }
        out[i] = static_cast<uint8_t>(k);
    }
    return out;
}

double i8_scale(const Matrix& base, const Matrix& queries) {
    double largest = 0.0;
    // fmax returns its other argument when one is a NaN, so a NaN does not become the maximum.
    for (const Matrix* m : {&base, &queries})
        for (const float v : m->data) largest = std::fmax(largest, std::fabs(static_cast<double>(v)));
    // With a largest magnitude of 2.0 the scale is 63.5, so -2.0 is stored as -127 and 0.5 as
    // 31.75 rounded to 32.
    return largest > 0.0 ? 127.0 / largest : 1.0;
}

// `scale` has to come from i8_scale over a set that includes m; a larger one could take the cast
// out of int8_t's range, which is undefined.
std::vector<int8_t> i8_from_f32(const Matrix& m, double scale) {
    std::vector<int8_t> out(m.data.size());
    for (size_t i = 0; i < out.size(); ++i) {
        // |value| * scale is within an ulp of 127 at most, so the rounded value is in [-127, 127].
        out[i] = static_cast<int8_t>(std::nearbyint(static_cast<double>(m.data[i]) * scale));
    }
    return out;
}

std::vector<double> column_means(const Matrix& m) {
    std::vector<double> mean(static_cast<size_t>(m.dim), 0.0);
    for (size_t r = 0; r < static_cast<size_t>(m.rows); ++r)
        for (size_t j = 0; j < mean.size(); ++j) mean[j] += m.row(r)[j];
    // Dividing by at least 1 gives zeros, not 0 / 0, for a matrix without rows.
    for (double& v : mean) v /= std::fmax(1.0, static_cast<double>(m.rows));
    return mean;
}

std::vector<uint8_t> b1_from_f32(const Matrix& m, const std::vector<double>& mean) {
    const size_t stride = static_cast<size_t>(bytes_per_vector(ElementType::b1, m.dim));
    // The loop only sets bits, so it relies on this zero fill for the 0 bits and the padding. With
    // dim 10 the stride is 2, and k = 9 sets 0x80 >> 1 = 0x40 in byte 1.
    std::vector<uint8_t> out(stride * static_cast<size_t>(m.rows), 0);
    for (size_t r = 0; r < static_cast<size_t>(m.rows); ++r)
        for (size_t k = 0; k < static_cast<size_t>(m.dim); ++k)
            if (static_cast<double>(m.row(r)[k]) > mean[k]) out[r * stride + k / 8] |= static_cast<uint8_t>(0x80u >> (k % 8));
    return out;
}

}  // namespace ostrel_search
