// Squared Euclidean distance kernels, every width side by side, and their dispatcher (dense/dispatch.h).
//   _64:  d0 = a0 - b0, d1 = a1 - b1; q0 = d0 * d0, q1 = d1 * d1 (plain multiplies); return q1 + q0
//   _128, _256, _512: d = a - b (rounded), acc = fma(d, d, acc) per chunk; reduce; tail d = a_i - b_i, sum = fma(d, d, sum)
// The subtraction is off the accumulator chain: the loop costs one FMA latency per chunk, like the dot product.
#include <cmath>

#include "dense/chunked.h"
#include "dense/dispatch.h"
#include "ostrel_simd.h"

namespace ostrel_simd::detail {
namespace {

struct SquaredDistanceStep {
    OSTREL_ISA_AVX_FMA static OSTREL_INLINE __m128 chunk(__m128 acc, __m128 a, __m128 b) {
        const __m128 d = _mm_sub_ps(a, b);
        return _mm_fmadd_ps(d, d, acc);
    }
    OSTREL_ISA_AVX_FMA static OSTREL_INLINE __m256 chunk(__m256 acc, __m256 a, __m256 b) {
        const __m256 d = _mm256_sub_ps(a, b);
        return _mm256_fmadd_ps(d, d, acc);
    }
    OSTREL_ISA_AVX512_F static OSTREL_INLINE __m512 chunk(__m512 acc, __m512 a, __m512 b) {
        const __m512 d = _mm512_sub_ps(a, b);
        return _mm512_fmadd_ps(d, d, acc);
    }
    OSTREL_ISA_AVX_FMA static OSTREL_INLINE float element(float sum, float a, float b) {
        const float d = a - b;
        return std::fmaf(d, d, sum);
    }
};

}  // namespace
}  // namespace ostrel_simd::detail

namespace detail = ostrel_simd::detail;

extern "C" OSTREL_ISA_AVX float euclidean_f32_64(const float* a, int32_t a_offset, const float* b, int32_t b_offset) {
    const __m128 a_f32x2 = _mm_castsi128_ps(_mm_loadu_si64(a + a_offset));  // exactly two floats
    const __m128 b_f32x2 = _mm_castsi128_ps(_mm_loadu_si64(b + b_offset));
    const __m128 d_f32x2 = _mm_sub_ps(a_f32x2, b_f32x2);
    const __m128 q_f32x2 = _mm_mul_ps(d_f32x2, d_f32x2);                    // rounded, not fused
    return _mm_cvtss_f32(_mm_add_ss(_mm_movehdup_ps(q_f32x2), q_f32x2));    // q1 + q0
}

extern "C" OSTREL_ISA_AVX_FMA float euclidean_f32_128(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                                     int32_t length) {
    return detail::chunked_f32_avx_fma<detail::F32x4, detail::SquaredDistanceStep>(a + a_offset, b + b_offset, length);
}

extern "C" OSTREL_ISA_AVX_FMA float euclidean_f32_256(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                                     int32_t length) {
    return detail::chunked_f32_avx_fma<detail::F32x8, detail::SquaredDistanceStep>(a + a_offset, b + b_offset, length);
}

extern "C" OSTREL_ISA_AVX512_F float euclidean_f32_512(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                                      int32_t length) {
    return detail::chunked_f32_avx512_f<detail::SquaredDistanceStep>(a + a_offset, b + b_offset, length);
}

extern "C" float euclidean_f32(int32_t preferred_width, const float* a, int32_t a_offset, const float* b,
                               int32_t b_offset, int32_t length) {
    return detail::dispatch_by_width<euclidean_f32_64, euclidean_f32_128, euclidean_f32_256, euclidean_f32_512>(
        preferred_width, a, a_offset, b, b_offset, length);
}
