// The avx512 path's whole-table rows for sub-vector lengths 3..15: 16 centroids at once, one per lane.
// Each lane runs its centroid's own chain, step for step as the dispatcher's 4-lane (length <= 7) or
// 8-lane (8..15) kernel on that centroid alone:
//   acc_j = fma(c_(i+j), q_(i+j), acc_j) (or d = c - q, fma(d, d, acc_j)) over the whole chunks, from 0;
//   sum = (((0 + acc_0) + acc_1) + ...) + acc_(L-1) (the sequential lane sum; only with a chunk);
//   then sum = fma(c_k, q_k, sum) for the last n mod L elements (from +0.0 when there was no chunk).
// So a short row pays no horizontal reduction: the lane sum becomes L vertical adds per 16 centroids.
// The 16 centroids are 16 n contiguous floats, n zmm loads; element k of centroid c sits at c n + k,
// and vpermt2ps over each pair of loaded registers with a blend by pair transposes them (n ceil(n/2)
// permutes, every index and mask a compile-time constant).
// Included only by the avx512 path's translation unit, before the path table is built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/intrinsics.h"

#include "ext/backends/lanes16_avx512.h"
#include "ext/orders/order_many_dense.h"

namespace ostrel_simd::ext {

template <>
struct TableColumns<avx512::Path> {
    using V = avx512::F32x16;

    // Flat position of element k of centroid c in the group: c n + k; it lies in register pair flat / 32,
    // at lane flat % 32 of that pair. One index vector and one lane mask per (element, pair).
    template <size_t N>
    struct Plan {
        static constexpr size_t kPairs = (N + 1) / 2;
        alignas(64) int32_t index[N][kPairs][16] = {};
        uint16_t mask[N][kPairs] = {};
        constexpr Plan() {
            for (size_t k = 0; k < N; ++k)
                for (size_t p = 0; p < kPairs; ++p)
                    for (size_t c = 0; c < 16; ++c) {
                        const size_t flat = c * N + k;
                        index[k][p][c] = static_cast<int32_t>(flat % 32);
                        if (flat / 32 == p) mask[k][p] = static_cast<uint16_t>(mask[k][p] | (1u << c));
                    }
        }
    };
    template <size_t N>
    static constexpr Plan<N> kPlan{};

    template <size_t N>
    static OSTREL_INLINE void transpose(const float* group, __m512 (&element)[N]) {
        constexpr const Plan<N>& plan = kPlan<N>;
        __m512 loaded[N];
        for (size_t r = 0; r < N; ++r) loaded[r] = _mm512_loadu_ps(group + 16 * r);
        for (size_t k = 0; k < N; ++k)
            for (size_t p = 0; p < Plan<N>::kPairs; ++p) {
                const __m512 high = loaded[2 * p + 1 < N ? 2 * p + 1 : 2 * p];  // an odd last register pairs with itself
                const __m512 picked = _mm512_permutex2var_ps(loaded[2 * p], _mm512_load_si512(plan.index[k][p]), high);
                element[k] = p == 0 ? picked : _mm512_mask_blend_ps(plan.mask[k][p], element[k], picked);
            }
    }

    template <class Step, size_t N, class Best>
    static OSTREL_INLINE int32_t fill_length(const float* codebook, int32_t cluster_count, const float* query,
                                             float* row, Best& best) {
        constexpr size_t kLanes = N <= 7 ? 4 : 8;
        constexpr size_t kWhole = N >= kLanes ? N - N % kLanes : 0;
        __m512 q[N];
        for (size_t k = 0; k < N; ++k) q[k] = V::broadcast(query[k]);
        int32_t c = 0;
        for (; cluster_count - c >= 16; c += 16) {
            __m512 e[N];
            transpose<N>(codebook + static_cast<int64_t>(c) * static_cast<int64_t>(N), e);
            __m512 sum = V::zero();
            if constexpr (kWhole > 0) {
                __m512 acc[kLanes];
                for (size_t j = 0; j < kLanes; ++j) acc[j] = V::zero();
                for (size_t i = 0; i < kWhole; i += kLanes)
                    for (size_t j = 0; j < kLanes; ++j) acc[j] = Step::template chunk<V>(acc[j], e[i + j], q[i + j]);
                for (size_t j = 0; j < kLanes; ++j) sum = V::add(sum, acc[j]);
            }
            for (size_t k = kWhole; k < N; ++k) sum = Step::template chunk<V>(sum, e[k], q[k]);
            V::store(row + c, sum);
            if constexpr (Best::kStores)
                for (int32_t r = 0; r < 16; ++r) best.update(row[c + r]);
        }
        return c;
    }

    // Lengths 3..15 whose centroid offsets c n stay below 2^31 (so the builder's 32-bit offsets are the
    // plain ones and the group is contiguous); any other row is left to the generic tiles.
    template <class Step, class Best>
    static OSTREL_INLINE int32_t fill(const float* codebook, int32_t n, int32_t cluster_count, const float* query,
                                      float* row, Best& best) {
        if (static_cast<int64_t>(cluster_count) * n > INT32_MAX) return 0;
        switch (n) {
#define OSTREL_TABLE_LENGTH(N) \
    case N: return fill_length<Step, N>(codebook, cluster_count, query, row, best);
            OSTREL_TABLE_LENGTH(3) OSTREL_TABLE_LENGTH(4) OSTREL_TABLE_LENGTH(5) OSTREL_TABLE_LENGTH(6)
            OSTREL_TABLE_LENGTH(7) OSTREL_TABLE_LENGTH(8) OSTREL_TABLE_LENGTH(9) OSTREL_TABLE_LENGTH(10)
            OSTREL_TABLE_LENGTH(11) OSTREL_TABLE_LENGTH(12) OSTREL_TABLE_LENGTH(13) OSTREL_TABLE_LENGTH(14)
            OSTREL_TABLE_LENGTH(15)
#undef OSTREL_TABLE_LENGTH
            default: return 0;
        }
    }
};

}  // namespace ostrel_simd::ext
