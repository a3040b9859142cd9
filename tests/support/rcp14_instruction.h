// vrcp14ps itself, one float or 16 inputs at a time by bit pattern: the oracle of the bulk scorers' model
// and of the reciprocal emulation's generator, sweep, tests and benchmark. Free of GoogleTest. Callers
// check __builtin_cpu_supports("avx512f") first.
#pragma once

#include <cstdint>

#include "internal/intrinsics.h"

namespace ostrel_test {

// vrcp14ps of one float (the packed form the bulk scorers execute), lane 0.
__attribute__((target("avx512f"))) inline float rcp14_instruction(float x) {
    return _mm512_cvtss_f32(_mm512_maskz_rcp14_ps(0xffff, _mm512_set1_ps(x)));
}

// out[i] = bits of vrcp14ps(in[i]) for i < 16.
__attribute__((target("avx512f"))) inline void rcp14_instruction_bits_x16(const uint32_t* in, uint32_t* out) {
    const __m512 x_f32x16 = _mm512_castsi512_ps(_mm512_loadu_si512(in));
    _mm512_storeu_si512(out, _mm512_castps_si512(_mm512_rcp14_ps(x_f32x16)));
}

// out[i] = bits of vrcp14ps(first + i) for i < 16: consecutive bit patterns, wrapping past 0xFFFFFFFF.
__attribute__((target("avx512f"))) inline void rcp14_instruction_bits_from(uint32_t first, uint32_t* out) {
    const __m512i step_i32x16 = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i x_i32x16 = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(first)), step_i32x16);
    _mm512_storeu_si512(out, _mm512_castps_si512(_mm512_rcp14_ps(_mm512_castsi512_ps(x_i32x16))));
}

}  // namespace ostrel_test
