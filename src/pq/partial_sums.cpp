// Partial-sum table rows: entry (subspace, c) = dispatcher(512, codebook, c * subvector_length, query,
// query_offset, subvector_length), for c = 0 .. cluster_count - 1 in increasing order.
//   - The dispatcher is called by name, once per centroid. It lives in another translation unit and is
//     exported, so the call goes through the PLT and a host's own definition of it is the one that runs.
//   - Each entry is stored before the next call; the row is never read back.
//   - The best builders compare each stored entry with the running best using ordered comparisons
//     (entry > best, entry < best): false for a NaN entry and for equal entries (+0.0 == -0.0), so a NaN
//     never becomes the best and the first of equal entries stays. The best starts at -inf / +inf and
//     is stored even when the row is empty.
//   - Row start = subspace * cluster_count and the centroid offset are 32-bit wrapping values (computed
//     in uint32_t, the same bits as the signed arithmetic), sign-extended when they form an address.
// The builders' own code is AVX; all SIMD work happens in the kernel the dispatcher picks.
#include <cmath>
#include <cstdint>

#include "internal/isa.h"
#include "internal/wrapping.h"
#include "ostrel_simd.h"

namespace ostrel_simd::detail {
namespace {

using Dispatcher = float (*)(int32_t, const float*, int32_t, const float*, int32_t, int32_t);

constexpr int32_t kPreferredWidth = 512;

// No best value tracked.
struct NoBest {
    static void update(float) {}
};

// Largest entry: starts at -inf, replaced only by a strictly greater entry.
struct Largest {
    float best = -INFINITY;
    void update(float entry) {
        if (entry > best) best = entry;
    }
};

// Smallest entry: starts at +inf, replaced only by a strictly smaller entry.
struct Smallest {
    float best = INFINITY;
    void update(float entry) {
        if (entry < best) best = entry;
    }
};

template <Dispatcher score, class Best>
OSTREL_ISA_AVX OSTREL_INLINE void fill_row(const float* codebook, int32_t subspace, int32_t subvector_length,
                                           int32_t cluster_count, const float* query, int32_t query_offset,
                                           float* partial_sums, Best& best) {
    if (cluster_count <= 0) return;  // nothing is called, read or written
    float* const row = partial_sums + wrapping_mul_i32(subspace, cluster_count);
    int32_t centroid_offset = 0;
    for (int32_t c = 0; c < cluster_count; ++c) {
        const float entry = score(kPreferredWidth, codebook, centroid_offset, query, query_offset, subvector_length);
        row[c] = entry;  // stored before the next call
        best.update(entry);
        centroid_offset = wrapping_add_i32(centroid_offset, subvector_length);
    }
}

}  // namespace
}  // namespace ostrel_simd::detail

namespace detail = ostrel_simd::detail;

extern "C" OSTREL_ISA_AVX void calculate_partial_sums_dot_f32_512(const float* codebook, int32_t subspace,
                                                                  int32_t subvector_length, int32_t cluster_count,
                                                                  const float* query, int32_t query_offset,
                                                                  float* partial_sums) {
    detail::NoBest none;
    detail::fill_row<dot_product_f32>(codebook, subspace, subvector_length, cluster_count, query, query_offset,
                              partial_sums, none);
}

extern "C" OSTREL_ISA_AVX void calculate_partial_sums_euclidean_f32_512(const float* codebook, int32_t subspace,
                                                                        int32_t subvector_length,
                                                                        int32_t cluster_count, const float* query,
                                                                        int32_t query_offset, float* partial_sums) {
    detail::NoBest none;
    detail::fill_row<euclidean_f32>(codebook, subspace, subvector_length, cluster_count, query, query_offset,
                            partial_sums, none);
}

extern "C" OSTREL_ISA_AVX void calculate_partial_sums_best_dot_f32_512(const float* codebook, int32_t subspace,
                                                                       int32_t subvector_length,
                                                                       int32_t cluster_count, const float* query,
                                                                       int32_t query_offset, float* partial_sums,
                                                                       float* best_partials) {
    detail::Largest largest;
    detail::fill_row<dot_product_f32>(codebook, subspace, subvector_length, cluster_count, query, query_offset,
                              partial_sums, largest);
    best_partials[subspace] = largest.best;
}

extern "C" OSTREL_ISA_AVX void calculate_partial_sums_best_euclidean_f32_512(const float* codebook, int32_t subspace,
                                                                             int32_t subvector_length,
                                                                             int32_t cluster_count,
                                                                             const float* query, int32_t query_offset,
                                                                             float* partial_sums,
                                                                             float* best_partials) {
    detail::Smallest smallest;
    detail::fill_row<euclidean_f32>(codebook, subspace, subvector_length, cluster_count, query, query_offset,
                            partial_sums, smallest);
    best_partials[subspace] = smallest.best;
}
