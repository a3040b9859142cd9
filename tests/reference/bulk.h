// Scalar model of the 32-neighbour quantized scorers, lane by lane in the kernels' structure: the codes
// as 32 u16 lanes, the two bit tests against the lanes of the mask vectors, four two-table permutes that
// see only the low 6 bits of an index, the three selections, the saturating add, then the transform with
// the same fused and rounded steps. Inputs are read through memcpy, so any address (odd ones included)
// is fine. Built with -ffp-contract=off and no SIMD flags: std::fmaf is the only fused step; the
// approximate reciprocal is the instruction's own result, supplied by the caller.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ostrel_ref {

constexpr int kNeighbours = 32;

// Table entry c of the table starting at `table` (any alignment).
inline uint16_t entry(const void* table, int c) {
    uint16_t value;
    std::memcpy(&value, static_cast<const unsigned char*>(table) + 2 * c, sizeof value);
    return value;
}

// Lane j of a two-table word permute: index bit 5 picks table_a (entries 0..31) or table_b (32..63).
inline uint16_t permute2_lane(const void* group, uint16_t index) { return entry(group, index & 63); }

// Mask vectors as 32 u16 lanes; the kernels test code lane j against mask lane j.
struct MaskLanes {
    uint16_t seventh[kNeighbours], eighth[kNeighbours];
};

inline MaskLanes mask_lanes(const void* seventh, const void* eighth) {
    MaskLanes m;
    std::memcpy(m.seventh, seventh, sizeof m.seventh);
    std::memcpy(m.eighth, eighth, sizeof m.eighth);
    return m;
}

// The sums of one table set over `subspace_count` subspaces (none for <= 0), lane j for neighbour j.
inline void quantized_sums(const uint8_t* code_blocks, int32_t subspace_count, const void* tables,
                           const MaskLanes& masks, uint16_t (&sums)[kNeighbours]) {
    for (uint16_t& s : sums) s = 0;
    for (int64_t m = 0; m < subspace_count; ++m) {
        const unsigned char* table = static_cast<const unsigned char*>(tables) + 512 * m;
        for (int j = 0; j < kNeighbours; ++j) {
            const uint16_t code = code_blocks[32 * m + j];
            const bool bit6 = (code & masks.seventh[j]) != 0;
            const bool bit7 = (code & masks.eighth[j]) != 0;
            uint16_t group[4];
            for (int g = 0; g < 4; ++g) group[g] = permute2_lane(table + 128 * g, code);
            const uint16_t lower = bit6 ? group[1] : group[0];
            const uint16_t upper = bit6 ? group[3] : group[2];
            const uint16_t lookup = bit7 ? upper : lower;
            const uint32_t wide = uint32_t{sums[j]} + lookup;
            sums[j] = static_cast<uint16_t>(wide > 65535u ? 65535u : wide);
        }
    }
}

struct Dequantization {
    float delta, base;
    float magnitude_delta, magnitude_base, query_magnitude_squared;  // cosine only
};

inline float dequantize(uint16_t sum, float delta, float base) {
    const float s = static_cast<float>(uint32_t{sum});  // exact
    return std::fmaf(s, delta, base);
}

inline float dot_score(uint16_t sum, const Dequantization& d) {
    const float v = dequantize(sum, d.delta, d.base);
    const float shifted = v + 1.0f;
    return shifted * 0.5f;
}

template <class Rcp14>
float euclidean_score(uint16_t sum, const Dequantization& d, Rcp14 rcp14) {
    const float v = dequantize(sum, d.delta, d.base);
    const float shifted = v + 1.0f;
    return rcp14(shifted);
}

inline float cosine_score(uint16_t sum, uint16_t magnitude_sum, const Dequantization& d) {
    const float v = dequantize(sum, d.delta, d.base);
    const float w = dequantize(magnitude_sum, d.magnitude_delta, d.magnitude_base);
    const float r = d.query_magnitude_squared * w;
    const float q = std::sqrt(r);  // correctly rounded
    const float t = v / q;
    const float shifted = t + 1.0f;
    return shifted * 0.5f;
}

}  // namespace ostrel_ref
