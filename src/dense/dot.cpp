// Dot product kernels, every width side by side, and their dispatcher (the width rule of dense/dispatch.h).
//   _64:  p0 = a0 * b0, p1 = a1 * b1 (plain multiplies, each rounded); return p1 + p0 (no starting zero)
//   _128, _256, _512: acc = fma(a, b, acc) per chunk of 4, 8, 16 lanes; reduce; tail sum = fma(a_i, b_i, sum)
// The build passes -ffp-contract=off, so every multiply written as such stays separately rounded.
#include <cmath>

#include "dense/chunked.h"
#include "dense/dispatch.h"
#include "ostrel_simd.h"

namespace ostrel_simd::detail {
namespace {

struct DotStep {
    OSTREL_ISA_AVX_FMA static OSTREL_INLINE __m128 chunk(__m128 acc, __m128 a, __m128 b) { return _mm_fmadd_ps(a, b, acc); }
    OSTREL_ISA_AVX_FMA static OSTREL_INLINE __m256 chunk(__m256 acc, __m256 a, __m256 b) { return _mm256_fmadd_ps(a, b, acc); }
    OSTREL_ISA_AVX512_F static OSTREL_INLINE __m512 chunk(__m512 acc, __m512 a, __m512 b) { return _mm512_fmadd_ps(a, b, acc); }
    OSTREL_ISA_AVX_FMA static OSTREL_INLINE float element(float sum, float a, float b) { return std::fmaf(a, b, sum); }
};

}  // namespace
}  // namespace ostrel_simd::detail

namespace detail = ostrel_simd::detail;

extern "C" OSTREL_ISA_AVX float dot_product_f32_64(const float* a, int32_t a_offset, const float* b, int32_t b_offset) {
    const __m128 a_f32x2 = _mm_castsi128_ps(_mm_loadu_si64(a + a_offset));  // exactly two floats
    const __m128 b_f32x2 = _mm_castsi128_ps(_mm_loadu_si64(b + b_offset));
    const __m128 p_f32x2 = _mm_mul_ps(a_f32x2, b_f32x2);                    // rounded, not fused
    return _mm_cvtss_f32(_mm_add_ss(_mm_movehdup_ps(p_f32x2), p_f32x2));    // p1 + p0
}

extern "C" OSTREL_ISA_AVX_FMA float dot_product_f32_128(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                                       int32_t length) {
    return detail::chunked_f32_avx_fma<detail::F32x4, detail::DotStep>(a + a_offset, b + b_offset, length);
}

extern "C" OSTREL_ISA_AVX_FMA float dot_product_f32_256(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                                       int32_t length) {
    return detail::chunked_f32_avx_fma<detail::F32x8, detail::DotStep>(a + a_offset, b + b_offset, length);
}

extern "C" OSTREL_ISA_AVX512_F float dot_product_f32_512(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                                        int32_t length) {
    return detail::chunked_f32_avx512_f<detail::DotStep>(a + a_offset, b + b_offset, length);
}

extern "C" float dot_product_f32(int32_t preferred_width, const float* a, int32_t a_offset, const float* b,
                                 int32_t b_offset, int32_t length) {
    return detail::dispatch_by_width<dot_product_f32_64, dot_product_f32_128, dot_product_f32_256, dot_product_f32_512>(
        preferred_width, a, a_offset, b, b_offset, length);
}
