// Single-float steps of the avx2, avx512 and neon paths, each one instruction as the core writes it
// (vfmadd / FMADD, vaddss / FADD, ...; the build keeps a * b + c unfused). The scalar path has its own,
// which apply the x86 NaN rules explicitly (lanes16_scalar.h).
#pragma once

#include <math.h>

#include <cmath>

#include "internal/isa.h"

namespace ostrel_simd::ext {

struct ScalarSteps {
    static OSTREL_INLINE float fused(float a, float b, float c) { return std::fmaf(a, b, c); }
    static OSTREL_INLINE float add(float a, float b) { return a + b; }
    static OSTREL_INLINE float sub(float a, float b) { return a - b; }
    static OSTREL_INLINE float mul(float a, float b) { return a * b; }
    static OSTREL_INLINE float div(float a, float b) { return a / b; }
    static OSTREL_INLINE float libm_sqrt(float a) { return ::sqrtf(a); }  // a negative input sets errno = EDOM
};

}  // namespace ostrel_simd::ext
