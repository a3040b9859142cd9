// Load-time constructor. initialize_constants is baseline code: it calls check_compatibility (through
// the PLT) and only on a true answer calls the AVX-512F helper that stores the four vectors. Nothing
// vector-sized runs, and no vector object is built, before the check has answered.
#include "internal/intrinsics.h"
#include "internal/isa.h"
#include "ostrel_simd.h"

namespace ostrel_simd::detail {
namespace {

// One aligned 64-byte store each, in this order:
//   initialIndexRegister lane k = k - 16 (one block before block 0), indexIncrement = 16 per int32 lane,
//   maskSeventhBit = 0x0040 and maskEighthBit = 0x0080 per uint16 lane (written as int32 pairs: F only).
__attribute__((noinline)) OSTREL_ISA_AVX512_F void store_constant_vectors() {
    _mm512_store_si512(initialIndexRegister,
                       _mm512_setr_epi32(-16, -15, -14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1));
    _mm512_store_si512(indexIncrement, _mm512_set1_epi32(16));
    _mm512_store_si512(maskSeventhBit, _mm512_set1_epi32(0x00400040));
    _mm512_store_si512(maskEighthBit, _mm512_set1_epi32(0x00800080));
}

}  // namespace
}  // namespace ostrel_simd::detail

namespace detail = ostrel_simd::detail;

extern "C" __attribute__((constructor)) void initialize_constants(void) {
    if (!check_compatibility()) return;
    detail::store_constant_vectors();
}
