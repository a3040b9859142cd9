// Code assembly and decoded cosine for many code arrays, written once over a path backend, with scalar
// loads in place of gathers. Per code array, exactly the single call's order, per table:
//   16 lanes; lane j collects subspaces j, 16 + j, 32 + j, ... (acc_j = acc_j + entry, acc first) over the
//   whole blocks L = n - n % 16; the halving tree t_k = acc_(k+8) + acc_k, u_k = t_(k+4) + t_k,
//   (u2 + u0) + (u3 + u1); then subspaces L .. n - 1 one at a time (sum = sum + entry), from +0.0 when
//   there is no whole block. Entry index = m * cluster_count + code, 32-bit wrapping, used signed.
// Why scalar loads: one 16-lane vgatherdps (limits/vgatherdps/512) costs about 4.4 dependent 512-bit
// FMAs (limits/fma_latency/512), ~18 cycles, while 16 scalar loads folded into vaddss take ~8 (two or
// three loads per cycle); the 16 lanes are 16 independent add chains, so nothing waits on latency.
// With tables beyond L1 (m >= 64 at K = 256) the entries' L1 misses bound both forms alike.
#pragma once

#include <math.h>

#include <cstddef>
#include <cstdint>

#include "internal/isa.h"

namespace ostrel_simd::ext {

template <class Path>
struct ManyPqKernels {
    static constexpr size_t kLanes = 16;
    static constexpr int32_t kBlock = 16;

    template <size_t T>
    static OSTREL_INLINE void assemble_code(const float* const (&tables)[T], int32_t cluster_count, const uint8_t* code,
                                            int32_t subspace_count, float (&sums)[T]) {
        const int32_t n = subspace_count;
        const int32_t whole = n - n % kBlock;  // <= 0 for every n < 16
        const uint32_t k = static_cast<uint32_t>(cluster_count);
        for (size_t t = 0; t < T; ++t) sums[t] = 0.0f;
        int32_t i = 0;
        if (whole > 0) {
            float acc[T][kLanes];
            for (size_t t = 0; t < T; ++t)
                for (size_t j = 0; j < kLanes; ++j) acc[t][j] = 0.0f;
            for (; i < whole; i += kBlock) {
                for (size_t j = 0; j < kLanes; ++j) {
                    const uint32_t m = static_cast<uint32_t>(i) + static_cast<uint32_t>(j);
                    const int32_t index = static_cast<int32_t>(m * k + code[m]);
                    for (size_t t = 0; t < T; ++t) acc[t][j] = Path::add(acc[t][j], tables[t][index]);
                }
            }
            for (size_t t = 0; t < T; ++t) {
                float u[8];
                for (size_t j = 0; j < 8; ++j) u[j] = Path::add(acc[t][j + 8], acc[t][j]);
                for (size_t j = 0; j < 4; ++j) u[j] = Path::add(u[j + 4], u[j]);
                sums[t] = Path::add(Path::add(u[2], u[0]), Path::add(u[3], u[1]));
            }
        }
        for (; i < n; ++i) {
            const uint32_t m = static_cast<uint32_t>(i);
            const int32_t index = static_cast<int32_t>(m * k + code[m]);
            for (size_t t = 0; t < T; ++t) sums[t] = Path::add(sums[t], tables[t][index]);
        }
    }

    static void assemble_and_sum_many(const float* partial_sums, int32_t cluster_count, const uint8_t* codes,
                                      int64_t code_stride, int64_t count, int32_t subspace_count, float* out) {
        const float* const tables[1] = {partial_sums};
        for (int64_t c = 0; c < count; ++c) {
            float sums[1];
            assemble_code<1>(tables, cluster_count, codes + c * code_stride, subspace_count, sums);
            out[c] = sums[0];
        }
    }

    // S / sqrtf(query_magnitude_squared * Q): one rounded multiply, libm's sqrtf (EDOM for a negative
    // product), one rounded division, as the single call.
    static void decoded_cosine_many(const uint8_t* codes, int64_t code_stride, int64_t count, int32_t subspace_count,
                                    int32_t cluster_count, const float* partial_sums, const float* partial_magnitudes,
                                    float query_magnitude_squared, float* out) {
        const float* const tables[2] = {partial_sums, partial_magnitudes};
        for (int64_t c = 0; c < count; ++c) {
            float sums[2];
            assemble_code<2>(tables, cluster_count, codes + c * code_stride, subspace_count, sums);
            const float product = Path::mul(query_magnitude_squared, sums[1]);
            const float root = Path::libm_sqrt(product);
            out[c] = Path::div(sums[0], root);
        }
    }
};

}  // namespace ostrel_simd::ext
