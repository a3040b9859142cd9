// 4- and 8-lane backends shared by the avx2 and avx512 paths: the core's own 128/256-bit sequences
// (load, zero and the sequential lane sum come from the core's F32x4 / F32x8), plus the two steps the
// dense orders use. Included only from translation units built with at least AVX2 + FMA3.
#pragma once

#include <cstdint>
#include <cstring>

#include "dense/chunked.h"
#include "ext/backends/scalar_steps.h"
#include "ext/orders/elements.h"
#include "internal/intrinsics.h"

namespace ostrel_simd::ext::avx {

// 16-bit elements widened exactly as they load: f16 by vcvtph2ps (F16C), bf16 by placing each element in
// the upper half of its 32-bit lane (vpunpcklwd / vpunpckhwd with zero). No more elements are
// read than the float load reads.
OSTREL_INLINE __m128i load_u16x2(const void* p) {
    int32_t u;
    std::memcpy(&u, p, sizeof u);
    return _mm_cvtsi32_si128(u);
}
OSTREL_INLINE __m128 bf16_to_f32x4(__m128i u16x4) { return _mm_castsi128_ps(_mm_unpacklo_epi16(_mm_setzero_si128(), u16x4)); }
// Two 128-bit interleaves and vinsertf128: AVX only, so the avx512 path (which may lack AVX2) runs it too.
// The empty asm hands the halves over as floats: Clang otherwise inserts the integer results with
// vinserti128, an AVX2 instruction.
OSTREL_INLINE __m256 bf16_to_f32x8(__m128i u16x8) {
    const __m128i zero = _mm_setzero_si128();
    __m128 low = _mm_castsi128_ps(_mm_unpacklo_epi16(zero, u16x8));
    __m128 high = _mm_castsi128_ps(_mm_unpackhi_epi16(zero, u16x8));
    asm("" : "+x"(low), "+x"(high));
    return _mm256_setr_m128(low, high);
}
OSTREL_INLINE __m128i load_u16x8(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Two floats in the low half of an __m128 (vmovq: nothing beyond them is read), the core's pair sequence.
struct F32x2 {
    using Vector = __m128;
    static OSTREL_INLINE Vector load(const float* p) { return _mm_castsi128_ps(_mm_loadu_si64(p)); }
    static OSTREL_INLINE Vector load(const F16* p) { return _mm_cvtph_ps(load_u16x2(p)); }
    static OSTREL_INLINE Vector load(const BF16* p) { return bf16_to_f32x4(load_u16x2(p)); }
    static OSTREL_INLINE Vector mul(Vector a, Vector b) { return _mm_mul_ps(a, b); }
    static OSTREL_INLINE Vector sub(Vector a, Vector b) { return _mm_sub_ps(a, b); }
    static OSTREL_INLINE float sum_pair(Vector t) {
        return _mm_cvtss_f32(_mm_add_ss(_mm_movehdup_ps(t), t));
    }  // t1 + t0
};

struct F32x4 : detail::F32x4 {
    using detail::F32x4::load;
    static OSTREL_INLINE Vector load(const F16* p) { return _mm_cvtph_ps(_mm_loadu_si64(p)); }
    static OSTREL_INLINE Vector load(const BF16* p) { return bf16_to_f32x4(_mm_loadu_si64(p)); }
    static OSTREL_INLINE Vector fmadd(Vector a, Vector b, Vector acc) { return _mm_fmadd_ps(a, b, acc); }
    static OSTREL_INLINE Vector sub(Vector a, Vector b) { return _mm_sub_ps(a, b); }
};

struct F32x8 : detail::F32x8 {
    using detail::F32x8::load;
    static OSTREL_INLINE Vector load(const F16* p) { return _mm256_cvtph_ps(load_u16x8(p)); }
    static OSTREL_INLINE Vector load(const BF16* p) { return bf16_to_f32x8(load_u16x8(p)); }
    static OSTREL_INLINE Vector fmadd(Vector a, Vector b, Vector acc) { return _mm256_fmadd_ps(a, b, acc); }
    static OSTREL_INLINE Vector sub(Vector a, Vector b) { return _mm256_sub_ps(a, b); }
};

}  // namespace ostrel_simd::ext::avx
