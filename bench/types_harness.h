// Rows of the half, bfloat16, 8-bit and binary functions, shared by the ext rows (types_bench.cpp) and
// the peer's (peers/simsimd_types.cpp), so both time the same inputs the same way:
//   types/<function>/<implementation>/<n>   one call of n elements (bits for hamming_b1), cycling through
//                                           64 pairs of cached vectors; items = elements
#pragma once

#include <cstdint>
#include <string>

#include "harness.h"

namespace ostrel_bench {

// The element types, and a call that scores two vectors of n elements (n bits for kB1).
enum class Element { kF16, kBF16, kI8, kU8, kB1 };
using TypedCall = double (*)(const void* a, const void* b, int32_t n);

// Bytes of n elements.
inline size_t element_bytes(Element e, int32_t n) {
    const size_t count = static_cast<size_t>(n);
    return e == Element::kB1 ? (count + 7) / 8 : e == Element::kI8 || e == Element::kU8 ? count : 2 * count;
}

// Pairs of vectors: f16 and bf16 values of 2^-4 .. 2^4 (no infinity or NaN reached), any byte otherwise.
inline Buffer<uint8_t> typed_inputs(Element e, int32_t n, size_t count, uint64_t seed) {
    const size_t bytes = element_bytes(e, n) * count;
    Buffer<uint8_t> out = aligned_buffer<uint8_t>(bytes + 64);
    Random random(seed);
    if (e == Element::kF16 || e == Element::kBF16) {
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            const uint64_t r = random.next();
            const uint32_t sign = static_cast<uint32_t>(r & 1u) << 15;
            const uint32_t bits = e == Element::kF16
                                      ? sign | (11u + static_cast<uint32_t>(r >> 8) % 9u) << 10 | static_cast<uint32_t>(r >> 20) % 1024u
                                      : sign | (123u + static_cast<uint32_t>(r >> 8) % 9u) << 7 | static_cast<uint32_t>(r >> 20) % 128u;
            out[i] = static_cast<uint8_t>(bits);
            out[i + 1] = static_cast<uint8_t>(bits >> 8);
        }
    } else {
        for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(random.next() >> 56);
    }
    return out;
}

inline void run_typed(benchmark::State& state, Element e, TypedCall call) {
    const auto n = static_cast<int32_t>(state.range(0));
    constexpr size_t kPool = 64;
    const size_t stride = element_bytes(e, n);
    const Buffer<uint8_t> a = typed_inputs(e, n, kPool, 1), b = typed_inputs(e, n, kPool, 2);
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call(a.get() + k * stride, b.get() + k * stride, n));
        k = (k + 1) % kPool;
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * stride));
}

// Registers types/<function>/<implementation>/<n> for n = 768, 1536; `runs` says whether this CPU can.
inline void register_typed(const std::string& function, const std::string& implementation, Element e, TypedCall call,
                           bool (*runs)()) {
    benchmark::RegisterBenchmark(("types/" + function + "/" + implementation).c_str(),
                                 [e, call, runs](benchmark::State& s) {
                                     if (!runs()) {
                                         s.SkipWithError("CPU cannot run this implementation");
                                         return;
                                     }
                                     run_typed(s, e, call);
                                 })
        ->Arg(768)
        ->Arg(1536);
}

}  // namespace ostrel_bench
