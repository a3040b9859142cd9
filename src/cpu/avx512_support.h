// The AVX-512 decision as a pure function of the processor's answers, so that a table of register
// values can test it on any machine. Baseline code: integer compares only.
//   1. CPUID leaf 0: highest basic leaf EAX; 6 or less (leaf 7 absent) -> false, leaf 7 is not queried.
//   2. CPUID leaf 7 sub-leaf 0, EBX bits 16 F, 17 DQ, 28 CD, 30 BW, 31 VL: all five set, else false.
//   3. CPUID leaf 1 ECX bit 27 (OSXSAVE): the OS manages extended state with XSAVE, else false.
//   4. XGETBV(0) = XCR0 bits 1 SSE, 2 AVX, 5 opmask, 6 ZMM_Hi256, 7 Hi16_ZMM all set: the OS saves the
//      512-bit state. Without it every AVX-512 instruction faults, the constructor's stores among them.
#pragma once

#include <cstdint>

namespace ostrel_simd::detail {

struct CpuidResult {
    uint32_t eax, ebx, ecx, edx;
};

constexpr uint32_t kLeaf7EbxAvx512Flags = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
constexpr uint32_t kLeaf1EcxOsxsave = 1u << 27;
constexpr uint64_t kXcr0Avx512State = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);

// Probe: CpuidResult cpuid(uint32_t leaf) (sub-leaf 0) and uint64_t xgetbv0(); called only as needed.
template <class Probe>
bool avx512_usable(Probe&& probe) {
    if (probe.cpuid(0).eax <= 6) return false;
    if ((probe.cpuid(7).ebx & kLeaf7EbxAvx512Flags) != kLeaf7EbxAvx512Flags) return false;
    if ((probe.cpuid(1).ecx & kLeaf1EcxOsxsave) == 0) return false;
    return (probe.xgetbv0() & kXcr0Avx512State) == kXcr0Avx512State;
}

}  // namespace ostrel_simd::detail
