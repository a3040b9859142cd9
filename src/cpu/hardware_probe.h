// The processor's own answers for avx512_usable and the ext library's path choice. Only for units
// compiled with -mgeneral-regs-only (the processor check, the ext library's load-time choice): they run
// before anything knows the CPU, so they hold no float or vector code.
#pragma once

#include <cstdint>

#include "cpu/avx512_support.h"

namespace ostrel_simd::detail {

struct HardwareProbe {
    CpuidResult cpuid(uint32_t leaf) const {
        CpuidResult r;
        __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0u));
        return r;
    }
    // Inline asm: _xgetbv needs -mxsave, which these units must not enable. Only reached after OSXSAVE.
    uint64_t xgetbv0() const {
        uint32_t low, high;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0u));
        return (uint64_t{high} << 32) | low;
    }
};

}  // namespace ostrel_simd::detail
