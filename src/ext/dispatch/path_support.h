// The best path as a pure function of the processor's answers, so that a table of register values can
// test it on any machine. Integer compares only; the probe is queried only as far as needed:
//   1. CPUID leaf 0: highest basic leaf.
//   2. CPUID leaf 1 ECX bits 27 OSXSAVE, 28 AVX, 12 FMA, 29 F16C (the f16 loads): all set, else scalar.
//   3. XGETBV(0) = XCR0 bits 1 SSE and 2 AVX: the OS saves the 256-bit state, else scalar.
//   4. CPUID leaf 7 (when leaf 0 reports it) EBX bit 5 AVX2, else scalar.
//   5. avx512 when, in addition, the core's own AVX-512 rule holds (leaf 7 F/DQ/CD/BW/VL, XCR0 opmask
//      and both ZMM state bits); otherwise avx2.
//   6. avx512vnni when, beyond avx512, leaf 7 ECX bits 11 AVX512_VNNI and 14 AVX512_VPOPCNTDQ are set.
#pragma once

#include <cstdint>

#include "cpu/avx512_support.h"  // baseline integer code: compiles on any architecture
#include "ostrel_simd_ext.h"

namespace ostrel_simd::ext {

constexpr uint32_t kLeaf1EcxAvxFma = (1u << 27) | (1u << 28) | (1u << 12) | (1u << 29);
constexpr uint64_t kXcr0AvxState = (1u << 1) | (1u << 2);
constexpr uint32_t kLeaf7EbxAvx2 = 1u << 5;
constexpr uint32_t kLeaf7EcxVnniPopcnt = (1u << 11) | (1u << 14);

template <class Probe>
int32_t best_path(Probe&& probe) {
    const uint32_t highest_leaf = probe.cpuid(0).eax;
    if (highest_leaf < 1) return OSTREL_EXT_PATH_SCALAR;
    if ((probe.cpuid(1).ecx & kLeaf1EcxAvxFma) != kLeaf1EcxAvxFma) return OSTREL_EXT_PATH_SCALAR;
    if ((probe.xgetbv0() & kXcr0AvxState) != kXcr0AvxState) return OSTREL_EXT_PATH_SCALAR;
    if (highest_leaf < 7 || (probe.cpuid(7).ebx & kLeaf7EbxAvx2) == 0) return OSTREL_EXT_PATH_SCALAR;
    if (!detail::avx512_usable(probe)) return OSTREL_EXT_PATH_AVX2;
    return (probe.cpuid(7).ecx & kLeaf7EcxVnniPopcnt) == kLeaf7EcxVnniPopcnt ? OSTREL_EXT_PATH_AVX512VNNI
                                                                             : OSTREL_EXT_PATH_AVX512;
}

// This build's paths (the generated ext/paths.inc), lowest first. The public header's ids must be the list's.
struct PathRow {
    const char* name;
    int32_t id;
};
constexpr PathRow kPaths[] = {
#define OSTREL_EXT_PATH_ROW(name, id, table, header_id) {#name, id},
#include "ext/paths.inc"
#undef OSTREL_EXT_PATH_ROW
};
#define OSTREL_EXT_PATH_ROW(name, id, table, header_id) \
    static_assert(id == header_id, "ostrel_simd_ext.h and cmake/ext_paths.cmake disagree on " #name "'s id");
#include "ext/paths.inc"
#undef OSTREL_EXT_PATH_ROW

// The name of path id, or null for an id this build does not have.
constexpr const char* path_name(int32_t id) {
    for (const PathRow& row : kPaths)
        if (row.id == id) return row.name;
    return nullptr;
}

// The path a value of OSTREL_SIMD_EXT_PATH names exactly (one of this build's), or -1.
// Always inlined (as is chosen_path), so that the load-time code holds no function of its own beyond choose_path and
// request_note (whichever compiler, whatever the number of paths).
__attribute__((always_inline)) inline int32_t named_path(const char* requested) {
    for (const PathRow& row : kPaths) {
        const char* a = row.name;
        const char* b = requested;
        while (*a != '\0' && *a == *b) ++a, ++b;
        if (*a == '\0' && *b == '\0') return row.id;
    }
    return -1;
}

// The path to use: the requested one (OSTREL_SIMD_EXT_PATH's value, may be null) when it is one of
// this build's and not above the best one, else the best one.
__attribute__((always_inline)) inline int32_t chosen_path(int32_t best, const char* requested) {
    if (requested == nullptr) return best;
    const int32_t path = named_path(requested);
    return path >= 0 && path <= best ? path : best;
}

// The line said once at load when a requested path is not used (a typo, or a path this CPU cannot run):
// written into out (NUL-terminated, the value cut at 64 bytes); returns its length, 0 when the request
// is used or absent. Plain byte copies: this runs before any path is chosen.
inline int32_t request_note(int32_t best, const char* requested, char* out, int32_t capacity) {
    if (requested == nullptr || capacity < 1) return 0;
    const int32_t path = named_path(requested);
    if (path >= 0 && path <= best) return 0;
    int32_t n = 0;
    auto put = [&](const char* text, int32_t limit) {
        for (int32_t i = 0; text[i] != '\0' && i < limit && n < capacity - 1; ++i) out[n++] = text[i];
    };
    put("ostrel_simd_ext: OSTREL_SIMD_EXT_PATH='", 1 << 30);
    put(requested, 64);
    if (path < 0) {
        put("' is not one of ", 1 << 30);
        for (const PathRow& row : kPaths) {
            if (&row != kPaths) put(", ", 1 << 30);
            put(row.name, 1 << 30);
        }
    } else {
        put("' is a path this CPU cannot run", 1 << 30);
    }
    put("; using ", 1 << 30);
    put(path_name(best), 1 << 30);
    put("\n", 1 << 30);
    out[n] = '\0';
    return n;
}

}  // namespace ostrel_simd::ext
