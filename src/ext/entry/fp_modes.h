// The floating-point modes every entry point runs in.
// aarch64: round to nearest even, no flush of subnormal inputs or results, NaN propagation (no
// default-NaN mode), IEEE half precision. A host may run with other FPCR modes (FZ for speed, a directed
// rounding mode): DefaultFpModes then sets the default modes for the call and restores the host's FPCR
// before returning. Reading FPCR (MRS) costs a few cycles; writing it (MSR, twice per call) happens only
// when the host changed one of these bits. Trap enables and the cumulative flags stay as the host has them.
// x86-64: the host's MXCSR is used as it is (DefaultFpModes does nothing).
#pragma once

#include <cstdint>

#include "internal/isa.h"

namespace ostrel_simd::ext {

#if defined(__aarch64__)

// AHP (26), DN (25), FZ (24), RMode (23:22), FZ16 (19).
constexpr uint64_t kFpcrModeBits = (1ull << 26) | (1ull << 25) | (1ull << 24) | (3ull << 22) | (1ull << 19);

OSTREL_INLINE uint64_t read_fpcr() {
    uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}

OSTREL_INLINE void write_fpcr(uint64_t fpcr) { __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr) : "memory"); }

class DefaultFpModes {
public:
    OSTREL_INLINE DefaultFpModes() : host_(read_fpcr()) {
        if (host_ & kFpcrModeBits) write_fpcr(host_ & ~kFpcrModeBits);
    }
    OSTREL_INLINE ~DefaultFpModes() {
        if (host_ & kFpcrModeBits) write_fpcr(host_);
    }
    DefaultFpModes(const DefaultFpModes&) = delete;
    DefaultFpModes& operator=(const DefaultFpModes&) = delete;

private:
    uint64_t host_;
};

#else

class DefaultFpModes {
public:
    OSTREL_INLINE DefaultFpModes() {}
};

#endif

}  // namespace ostrel_simd::ext
