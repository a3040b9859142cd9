// The 32-neighbour bulk scorers' order, written once over a path backend. The sums (Path::BulkSums) are
// saturating u16 sums, the same whatever the method. Then per lane, neighbours 0..15 and 16..31 alike:
//   S -> float (exact); v = fma(S, delta, base), rounded once; then
//   dot:        (v + 1) * 0.5                      each step rounded on its own
//   euclidean:  rcp14(v + 1)                       the 14-bit reciprocal's exact bits
//   cosine:     w = fma(M, magnitude_delta, magnitude_base); r = query_magnitude_squared * w;
//               q = sqrt(r) (correctly rounded); t = v / q; (t + 1) * 0.5
// Both halves are stored after the last table read. The _many forms score block b (codes at
// code_blocks + b * block_stride) into scores + 32 * b with the single-block function.
#pragma once

#include <cstdint>

#include "internal/isa.h"

namespace ostrel_simd::ext {

// Turns the table sums of a block of 32 neighbours into 32 float scores, for dot product, squared
// distance or cosine. Each scorer first lets the path backend accumulate the integer sums of the
// whole block, then maps them back to floats sixteen at a time and writes both halves. The cosine
// scorer gathers a second set of sums for the magnitudes in the same pass. The _many forms repeat
// a scorer over evenly spaced blocks and share one set of tables. Nothing is kept between calls,
// and the backend supplies the vector operations, so the order of steps stays the same on each
// path.
template <class Path>
struct BulkKernels {
    using Lanes = typename Path::Lanes16;
    using Vector = typename Lanes::Vector;
    using Sums = typename Path::BulkSums::Sums;

    // half picks the neighbours: 0 for 0..15, 1 for 16..31. With delta 0.5 and base -10, a sum of
    // 100 becomes 40. A separate multiply and add would round twice and could change the last bit.
    static OSTREL_INLINE Vector dequantize(const Sums& sums, int half, float delta, float base) {
        return Lanes::fmadd(Path::BulkSums::to_f32(sums, half), Lanes::broadcast(delta), Lanes::broadcast(base));
    }
    // Maps -1 to 0, 0 to 0.5 and 1 to 1. There is no clamp, so an input of 3 gives 2.
    static OSTREL_INLINE Vector to_unit_interval(Vector x) {
        return Lanes::mul(Lanes::add(x, Lanes::broadcast(1.0f)), Lanes::broadcast(0.5f));
    }

    // Always writes 32 floats, so scores needs room for a full block even when fewer neighbours
    // matter.
    static void dot(const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* quantized_partials,
                    float* scores, float delta, float base) {
        const uint16_t* const tables[1] = {quantized_partials};
        Sums sums[1];
        // The sums stop at 65535 instead of wrapping, so an overflowing neighbour keeps the
        // largest value and not a small false one.
        Path::BulkSums::accumulate(code_blocks, subspace_count, tables, sums);
        // Both halves are computed before either store, so the first store cannot disturb the
        // second half's input.
        const Vector low = to_unit_interval(dequantize(sums[0], 0, delta, base));
        const Vector high = to_unit_interval(dequantize(sums[0], 1, delta, base));
        Lanes::store(scores, low);
        Lanes::store(scores + 16, high);
    }

    static void euclidean(const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* quantized_partials,
                          float* scores, float delta, float base) {
        const uint16_t* const tables[1] = {quantized_partials};
        Sums sums[1];
        Path::BulkSums::accumulate(code_blocks, subspace_count, tables, sums);
        const Vector one = Lanes::broadcast(1.0f);
        // A dequantized distance of 3 gives roughly 1/4, and smaller distances score higher. An
        // exact division would give different bits from the 14-bit reciprocal.
        const Vector low = Lanes::rcp14(Lanes::add(dequantize(sums[0], 0, delta, base), one));
        const Vector high = Lanes::rcp14(Lanes::add(dequantize(sums[0], 1, delta, base), one));
        Lanes::store(scores, low);
        Lanes::store(scores + 16, high);
    }

    // s and m must come from the same block, since lane l of both describes the same neighbour.
    static OSTREL_INLINE Vector cosine_half(const Sums& s, const Sums& m, int half, float delta, float base,
                                            float magnitude_delta, float magnitude_base,
                                            float query_magnitude_squared) {
        const Vector v = dequantize(s, half, delta, base);
        const Vector w = dequantize(m, half, magnitude_delta, magnitude_base);
        const Vector r = Lanes::mul(Lanes::broadcast(query_magnitude_squared), w);
        // With v = 6, w = 9 and a squared query magnitude of 4, r is 36, the quotient 1 and the
        // score 1. If r is zero, a zero v gives NaN and any other number an infinity; a negative r
        // gives NaN.
        return to_unit_interval(Lanes::div(v, Lanes::sqrt(r)));
    }

    static void cosine(const uint8_t* code_blocks, int32_t subspace_count, const uint16_t* quantized_partials,
                       const uint16_t* quantized_magnitudes, float* scores, float delta, float base,
                       float magnitude_delta, float magnitude_base, float query_magnitude_squared) {
        // The order matters: sums[0] is read below as the dot part and sums[1] as the magnitude
        // part.
        const uint16_t* const tables[2] = {quantized_partials, quantized_magnitudes};
        Sums sums[2];
        Path::BulkSums::accumulate(code_blocks, subspace_count, tables, sums);
        const Vector low =
            cosine_half(sums[0], sums[1], 0, delta, base, magnitude_delta, magnitude_base, query_magnitude_squared);
        const Vector high =
            cosine_half(sums[0], sums[1], 1, delta, base, magnitude_delta, magnitude_base, query_magnitude_squared);
        Lanes::store(scores, low);
        Lanes::store(scores + 16, high);
    }

    // block_stride counts bytes of codes and is independent of subspace_count. With a stride of
    // 512, block 2 reads from byte 1024 and writes scores 64..95.
    static void dot_many(const uint8_t* code_blocks, int64_t block_stride, int64_t block_count, int32_t subspace_count,
                         const uint16_t* quantized_partials, float* scores, float delta, float base) {
        // A block's scores are stored before the next block is read, so scores must not overlap
        // the tables or later codes. A block_count of zero or less writes nothing.
        for (int64_t b = 0; b < block_count; ++b)
            dot(code_blocks + b * block_stride, subspace_count, quantized_partials, scores + 32 * b, delta, base);
    }
    static void euclidean_many(const uint8_t* code_blocks, int64_t block_stride, int64_t block_count,
                               int32_t subspace_count, const uint16_t* quantized_partials, float* scores, float delta,
                               float base) {
        for (int64_t b = 0; b < block_count; ++b)
            euclidean(code_blocks + b * block_stride, subspace_count, quantized_partials, scores + 32 * b, delta, base);
    }
    static void cosine_many(const uint8_t* code_blocks, int64_t block_stride, int64_t block_count,
                            int32_t subspace_count, const uint16_t* quantized_partials,
                            const uint16_t* quantized_magnitudes, float* scores, float delta, float base,
                            float magnitude_delta, float magnitude_base, float query_magnitude_squared) {
        // Both tables, their scales and the query magnitude are the same for each block; only the
        // code and score positions move.
        for (int64_t b = 0; b < block_count; ++b)
            cosine(code_blocks + b * block_stride, subspace_count, quantized_partials, quantized_magnitudes,
                   scores + 32 * b, delta, base, magnitude_delta, magnitude_base, query_magnitude_squared);
    }
};

}  // namespace ostrel_simd::ext
