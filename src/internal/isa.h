// Per-function instruction-set ceilings. Each exported function carries exactly one of these; code
// without one is baseline x86-64. An attribute only allows instructions: what a function may really
// execute is fixed by the intrinsics it uses and checked by the ISA audit test.
#pragma once

#define OSTREL_ISA_AVX __attribute__((target("avx")))
#define OSTREL_ISA_AVX_FMA __attribute__((target("avx,fma")))
// 512-bit float code: F for the vector work, AVX and FMA3 for scalar tails and narrow reductions.
#define OSTREL_ISA_AVX512_F __attribute__((target("avx512f,avx,fma")))
// 16-bit lane work (word permutes, saturating adds, word masks) on top of F. DQ is allowed but unused:
// the bulk scorers, its only users, execute no DQ instruction (check_compatibility still requires DQ).
#define OSTREL_ISA_AVX512_F_BW_DQ __attribute__((target("avx512f,avx512bw,avx512dq,avx,fma")))

#define OSTREL_INLINE inline __attribute__((always_inline))
