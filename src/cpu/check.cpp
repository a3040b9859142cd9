// Processor check. This unit is compiled with -mgeneral-regs-only: it must run on any x86-64 processor,
// so it holds no float or vector code. It caches nothing; every call queries the processor again.
#include "cpu/avx512_support.h"
#include "ostrel_simd.h"

namespace ostrel_simd::detail {
namespace {

struct HardwareProbe {
    CpuidResult cpuid(uint32_t leaf) const {
        CpuidResult r;
        __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0u));
        return r;
    }
    // Inline asm: _xgetbv needs -mxsave, which this unit must not enable. Only reached after OSXSAVE.
    uint64_t xgetbv0() const {
        uint32_t low, high;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0u));
        return (uint64_t{high} << 32) | low;
    }
};

}  // namespace
}  // namespace ostrel_simd::detail

namespace detail = ostrel_simd::detail;

extern "C" bool check_compatibility(void) { return detail::avx512_usable(detail::HardwareProbe{}); }
