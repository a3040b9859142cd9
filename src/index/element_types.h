// Vectors stored in a narrower element type than float32 (--dtype of the search program): the one
// list of the types, the conversions from float32 (written once, here), and the typed rows.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dataset.h"

namespace ostrel_search {

enum class ElementType { f32, f16, bf16, u8, i8, b1 };

// One row per type, in the order --help lists them.
struct ElementTypeInfo {
    ElementType type;
    const char* name;  // as --dtype spells it
    int32_t bits;      // per element
    bool half;         // a 16-bit float pattern, widened exactly to float32 (f16, bf16)
};
const ElementTypeInfo& element_type_info(ElementType type);
// Every type, in table order.
std::vector<ElementType> element_types();
bool is_half(ElementType type);
// float32 or a half type: rows that score as float32 rows, the ones the graph and PQ indexes keep.
bool scores_as_f32(ElementType type);
const char* element_type_name(ElementType type);
bool parse_element_type(const std::string& text, ElementType* type);
// The names in table order, joined like metric_choices.
std::string element_type_choices(const char* separator, const char* last_separator);
// Bytes one row of `dim` elements takes (b1: the bits packed into whole bytes).
int64_t bytes_per_vector(ElementType type, int32_t dim);

// IEEE binary16 and bfloat16 bit patterns of a float32, rounded to nearest, ties to even: a finite value
// beyond the type's largest finite one (f16: 65520 and up; bf16: past the float32 range's last half
// step) becomes an infinity of its sign, infinities stay infinities, a NaN stays a quiet NaN (the upper
// payload bits kept), and f16 values below 2^-14 become subnormals (or a zero of their sign).
uint16_t f16_from_f32(float value);
uint16_t bf16_from_f32(float value);
// The float32 value of an f16 / bf16 pattern, exactly, as the ext library widens its elements: an f16
// NaN keeps its payload in the upper fraction bits and is quieted, a bf16 pattern is the upper half of
// the float32 one. Inline: a graph build widens a row per candidate it checks.
inline float f32_from_f16(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16, exponent = (half >> 10) & 0x1fu,
                   fraction = half & 0x3ffu;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (fraction << 13) | (fraction != 0 ? 0x400000u : 0u);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (fraction << 13);
    } else {
        // Zero or a subnormal: fraction * 2^-24, exact in float32 (at most 10 significant bits).
        const float magnitude = static_cast<float>(fraction) * 0x1p-24f;
        return sign != 0 ? -magnitude : magnitude;
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
inline float f32_from_bf16(uint16_t half) {
    const uint32_t bits = static_cast<uint32_t>(half) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
// n patterns of `type` (f16 or bf16; any alignment) widened into out, as f32_from_f16 / f32_from_bf16
// do, 8 at a time where the CPU has the instructions (F16C, SSE2, NEON).
void widen_halves(ElementType type, const uint16_t* x, size_t n, float* out);
// n rows of `dim` f16 / bf16 patterns (`type`) widened to float32 rows.
Matrix widened_rows(ElementType type, const uint16_t* x, int64_t n, int32_t dim);

// The f16 / bf16 patterns of every value of m, as an index keeps them: a value beyond the type's range
// (it would be an infinity) is refused with an InputError naming `source`, the row and the element.
std::vector<uint16_t> halves_from_f32(ElementType type, const Matrix& m, const std::string& source);

// u8: every value must be k / 255 for an integer k in [0, 255] (the pixels that the Fashion-MNIST
// .fvecs files hold as pixel / 255): |value * 255 - k| <= kU8Tolerance, stored as k. Anything else is
// refused with an InputError naming `source`, the row and the element; nothing is clipped.
constexpr double kU8Tolerance = 1e-4;
std::vector<uint8_t> u8_from_f32(const Matrix& m, const std::string& source);

// i8: one scale for base and queries together, 127 / A with A the largest |value| of both (1 when every
// value is 0), each value stored as value * scale rounded to nearest, ties to even: |stored| <= 127, so
// nothing clips; the scale preserves the order of l2 distances and dot products up to that rounding.
double i8_scale(const Matrix& base, const Matrix& queries);
std::vector<int8_t> i8_from_f32(const Matrix& m, double scale);

// b1: each row centred by `mean` (per dimension) and one bit per dimension, 1 where value > mean,
// packed as the ext Hamming functions read them: bit k in bit 7 - k % 8 of byte k / 8, (dim + 7) / 8
// bytes per row, the unused low bits of the last byte 0.
std::vector<double> column_means(const Matrix& m);  // summed in row order, in double
std::vector<uint8_t> b1_from_f32(const Matrix& m, const std::vector<double>& mean);

}  // namespace ostrel_search
