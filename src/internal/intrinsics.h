// <immintrin.h> for every file of the project that uses intrinsics: the one place where a compiler's
// false warning about it is silenced. GCC 12 in C++ (-Wall enables -Winit-self) reports the
// self-initialized placeholder inside _mm256/_mm512_undefined_* as (maybe) used uninitialized wherever
// an intrinsic passes one through unmasked (vextractf64x4, vextracti64x4, vrcp14ps, vcvtdq2ps,
// vpmovzxwd). The pragmas cover the header's own code only.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
