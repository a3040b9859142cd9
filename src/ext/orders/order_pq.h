// The PQ orders, written once over a path backend.
// Partial-sum rows: entry (subspace, c) = the path's dispatcher(512, codebook, c * subvector_length, query,
//   query_offset, subvector_length) for c = 0 .. cluster_count - 1, each stored before the next; the best
//   builders keep the first strictly greater (dot) / smaller (Euclidean) entry, starting at -inf / +inf,
//   and store it even for an empty row. Row start and centroid offset wrap in 32 bits.
// Code assembly, per table: lane j of block b collects table[(16b + j) * cluster_count + code] (32-bit
//   wrapping index, used signed) as acc = acc + entry; after the last whole block the halving tree
//   reduces the lanes; the tail subspaces are then added one at a time (sum = sum + entry). Without a
//   whole block the sum starts at +0.0.
// Decoded cosine: S / sqrtf(query_magnitude_squared * Q), libm's sqrtf, each step rounded.
#pragma once

#include <math.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "ext/orders/order_dense.h"
#include "internal/isa.h"
#include "internal/wrapping.h"

namespace ostrel_simd::ext {

using detail::wrapping_add_i32;  // the core's 32-bit wrapping index arithmetic
using detail::wrapping_mul_i32;

template <class Path>
struct PqKernels {
    using Dot = DenseKernels<Path, DotStep>;
    using L2 = DenseKernels<Path, SquaredDistanceStep>;

    struct NoBest {
        static void update(float) {}
    };
    struct Largest {
        float best = -INFINITY;
        void update(float entry) {
            if (entry > best) best = entry;
        }
    };
    struct Smallest {
        float best = INFINITY;
        void update(float entry) {
            if (entry < best) best = entry;
        }
    };

    template <class Kernels, class Best>
    static OSTREL_INLINE void fill_row(const float* codebook, int32_t subspace, int32_t subvector_length,
                                       int32_t cluster_count, const float* query, int32_t query_offset,
                                       float* partial_sums, Best& best) {
        if (cluster_count <= 0) return;
        float* const row = partial_sums + wrapping_mul_i32(subspace, cluster_count);
        int32_t centroid_offset = 0;
        for (int32_t c = 0; c < cluster_count; ++c) {
            const float entry =
                Kernels::dispatch(512, codebook, centroid_offset, query, query_offset, subvector_length);
            row[c] = entry;
            best.update(entry);
            centroid_offset = wrapping_add_i32(centroid_offset, subvector_length);
        }
    }

    static void partial_sums_dot(const float* codebook, int32_t subspace, int32_t subvector_length,
                                 int32_t cluster_count, const float* query, int32_t query_offset, float* partial_sums) {
        NoBest none;
        fill_row<Dot>(codebook, subspace, subvector_length, cluster_count, query, query_offset, partial_sums, none);
    }
    static void partial_sums_euclidean(const float* codebook, int32_t subspace, int32_t subvector_length,
                                       int32_t cluster_count, const float* query, int32_t query_offset,
                                       float* partial_sums) {
        NoBest none;
        fill_row<L2>(codebook, subspace, subvector_length, cluster_count, query, query_offset, partial_sums, none);
    }
    static void partial_sums_best_dot(const float* codebook, int32_t subspace, int32_t subvector_length,
                                      int32_t cluster_count, const float* query, int32_t query_offset,
                                      float* partial_sums, float* best_partials) {
        Largest largest;
        fill_row<Dot>(codebook, subspace, subvector_length, cluster_count, query, query_offset, partial_sums, largest);
        best_partials[subspace] = largest.best;
    }
    static void partial_sums_best_euclidean(const float* codebook, int32_t subspace, int32_t subvector_length,
                                            int32_t cluster_count, const float* query, int32_t query_offset,
                                            float* partial_sums, float* best_partials) {
        Smallest smallest;
        fill_row<L2>(codebook, subspace, subvector_length, cluster_count, query, query_offset, partial_sums, smallest);
        best_partials[subspace] = smallest.best;
    }

    // Sums of kTables tables over the same codes, each with its own accumulator and tail sum.
    template <size_t kTables>
    static OSTREL_INLINE void assemble(const float* const (&tables)[kTables], int32_t cluster_count,
                                       const uint8_t* codes, int32_t codes_offset, int32_t subspace_count,
                                       float (&sums)[kTables]) {
        using Lanes = typename Path::Lanes16;
        const int32_t n = subspace_count;
        const int32_t whole = n - n % 16;  // <= 0 for every n < 16
        const uint8_t* const code = codes + codes_offset;
        for (size_t k = 0; k < kTables; ++k) sums[k] = 0.0f;
        int32_t i = 0;
        if (whole > 0) {
            typename Lanes::Vector acc[kTables];
            for (size_t k = 0; k < kTables; ++k) acc[k] = Lanes::zero();
            for (; i < whole; i += 16) {
                const typename Lanes::Index index = Lanes::code_index(i, cluster_count, code + i);
                for (size_t k = 0; k < kTables; ++k) acc[k] = Lanes::add(acc[k], Lanes::gather(tables[k], index));
            }
            for (size_t k = 0; k < kTables; ++k) sums[k] = Lanes::reduce(acc[k]);
        }
        for (; i < n; ++i) {
            const int32_t index = wrapping_add_i32(wrapping_mul_i32(i, cluster_count), code[i]);
            for (size_t k = 0; k < kTables; ++k) sums[k] = Path::add(sums[k], tables[k][index]);
        }
    }

    static float assemble_and_sum(const float* partial_sums, int32_t cluster_count, const uint8_t* codes,
                                  int32_t codes_offset, int32_t subspace_count) {
        const float* const tables[1] = {partial_sums};
        float sums[1];
        assemble<1>(tables, cluster_count, codes, codes_offset, subspace_count, sums);
        return sums[0];
    }

    static float decoded_cosine(const uint8_t* codes, int32_t codes_offset, int32_t subspace_count,
                                int32_t cluster_count, const float* partial_sums, const float* partial_magnitudes,
                                float query_magnitude_squared) {
        const float* const tables[2] = {partial_sums, partial_magnitudes};
        float sums[2];
        assemble<2>(tables, cluster_count, codes, codes_offset, subspace_count, sums);
        const float product = Path::mul(query_magnitude_squared, sums[1]);
        const float root = Path::libm_sqrt(product);
        return Path::div(sums[0], root);
    }
};

}  // namespace ostrel_simd::ext
