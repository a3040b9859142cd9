// Processor check. This unit is compiled with -mgeneral-regs-only: it must run on any x86-64 processor,
// so it holds no float or vector code. It caches nothing; every call queries the processor again.
#include "cpu/avx512_support.h"
#include "cpu/hardware_probe.h"
#include "ostrel_simd.h"

namespace detail = ostrel_simd::detail;

extern "C" bool check_compatibility(void) { return detail::avx512_usable(detail::HardwareProbe{}); }
