// Single-lane float steps whose operand order is fixed by the instruction, not left to the compiler:
// on x86 the first source's NaN is the one that survives, and a compiler may swap the operands of a
// plain a + b. The *_ss intrinsics merge the upper lanes from the first operand, so it stays first.
// SSE only (baseline x86-64): usable on every path; with an AVX attribute they become VEX forms.
#pragma once

#include <immintrin.h>

#include "internal/isa.h"

namespace ostrel_simd::ext {

OSTREL_INLINE float add_pinned(float a, float b) { return _mm_cvtss_f32(_mm_add_ss(_mm_set_ss(a), _mm_set_ss(b))); }
OSTREL_INLINE float sub_pinned(float a, float b) { return _mm_cvtss_f32(_mm_sub_ss(_mm_set_ss(a), _mm_set_ss(b))); }
OSTREL_INLINE float mul_pinned(float a, float b) { return _mm_cvtss_f32(_mm_mul_ss(_mm_set_ss(a), _mm_set_ss(b))); }
OSTREL_INLINE float div_pinned(float a, float b) { return _mm_cvtss_f32(_mm_div_ss(_mm_set_ss(a), _mm_set_ss(b))); }

}  // namespace ostrel_simd::ext
