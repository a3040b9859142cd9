// What every benchmark file shares: the AVX-512 gate, seeded inputs, 64-byte aligned buffers, the
// dependent-call link and the row shapes of the dense benchmarks.
//
// Row names are "<family>/<function>/<mode>/<n>" (bench/report parses them):
//   cached    one pair of n floats reused; each call's slice offset depends on the previous result
//             (zero_after), so calls run one after another and ns/call is a call's latency, the
//             quantity that a one-accumulator kernel's FMA chain bounds;
//   stream    one cached query against a database much larger than L3, one vector per call, calls
//             independent, so the figure is limited by memory bandwidth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "cpu/hardware_probe.h"
#include "ext/dispatch/path_support.h"
#include "ostrel_simd.h"
#include "ostrel_simd_ext.h"

namespace ostrel_bench {

// The library's own answer decides whether 512-bit rows run; without it they are reported as errors
// (visible in the table as skipped), never silently dropped.
inline bool skip_without_avx512(benchmark::State& state) {
#if defined(__x86_64__)
    if (check_compatibility()) return false;
    state.SkipWithError("CPU lacks AVX-512 F/DQ/CD/BW/VL");
#else
    state.SkipWithError("no core library on this architecture");
#endif
    return true;
}

// Whether this CPU runs an ext path (OSTREL_EXT_PATH_*), by the library's own rule: the path is at or
// below the best one the processor's answers allow; on aarch64 every path runs (Advanced SIMD is baseline).
inline bool cpu_runs_ext_path(int32_t path) {
#if defined(__x86_64__)
    return path >= 0 && path <= ostrel_simd::ext::best_path(ostrel_simd::detail::HardwareProbe{});
#else
    return path >= 0;
#endif
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

// 64-byte aligned, size rounded up to whole cache lines.
template <class T>
Buffer<T> aligned_buffer(size_t count) {
    const size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
    return Buffer<T>(static_cast<T*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes)));
}

// xorshift64*: fast enough to fill hundreds of megabytes, and seeded so every run sees the same data.
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Dull;
    }
    // Floats in [-1, 1) with full mantissas: no subnormals, infinities or NaN that could slow a path.
    float unit() { return static_cast<float>(static_cast<int64_t>(next() >> 40) - (1 << 23)) * 0x1p-23f; }

  private:
    uint64_t state_;
};

inline Buffer<float> random_floats(size_t count, uint64_t seed) {
    Buffer<float> out = aligned_buffer<float>(count);
    Random random(seed);
    for (size_t i = 0; i < count; ++i) out[i] = random.unit();
    return out;
}

// A zero that the processor can only produce after x is known: movd then and-with-0 (not a
// dependency-breaking idiom, unlike xor), ~4 cycles. Added to the next call's offset it chains the calls.
// aarch64: fmov then and-with-0 (AND with the zero register), the same chain.
inline int32_t zero_after(float x) {
    int32_t z;
#if defined(__aarch64__)
    asm volatile("fmov %w0, %s1\n\tand %w0, %w0, wzr" : "=r"(z) : "w"(x));
#else
    asm volatile("movd %1, %0\n\tandl $0, %0" : "=r"(z) : "x"(x));
#endif
    return z;
}

// The streaming database: ~200k vectors of 768 floats (614 MB, far beyond L3), built on first use
// and shared by every stream row and the read-bandwidth limit.
constexpr int32_t kStreamDim = 768;
constexpr size_t kStreamVectors = 200000;
inline const float* stream_database() {
    static Buffer<float> database = random_floats(kStreamVectors * kStreamDim, 7);
    return database.get();
}
constexpr size_t kStreamBytes = kStreamVectors * kStreamDim * sizeof(float);

// Dense row shapes. F is called as f(a, a_offset, b, b_offset, n) and returns a float.
template <class F>
void run_cached(benchmark::State& state, F f, bool needs_avx512) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const auto n = static_cast<int32_t>(state.range(0));
    const Buffer<float> a = random_floats(static_cast<size_t>(n), 1);
    const Buffer<float> b = random_floats(static_cast<size_t>(n), 2);
    int32_t offset = 0;
    float result = 0.0f;
    for (auto _ : state) {
        result = f(a.get(), offset, b.get(), offset, n);
        offset = zero_after(result);
    }
    benchmark::DoNotOptimize(result);
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * n * 2 * static_cast<int64_t>(sizeof(float)));
}

template <class F>
void run_stream(benchmark::State& state, F f, bool needs_avx512) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const float* database = stream_database();
    const Buffer<float> query = random_floats(kStreamDim, 3);
    size_t vector = 0;
    for (auto _ : state) {
        // The row offset fits in int32 (200k * 768 < 2^31); the pointer stays at the database start.
        benchmark::DoNotOptimize(f(database, static_cast<int32_t>(vector * kStreamDim), query.get(), 0, kStreamDim));
        if (++vector == kStreamVectors) vector = 0;
    }
    state.SetItemsProcessed(state.iterations() * kStreamDim);
    state.SetBytesProcessed(state.iterations() * kStreamDim * static_cast<int64_t>(sizeof(float)));
}

// The lengths hosts use, and where tails and block edges fall.
inline void dense_lengths(benchmark::internal::Benchmark* b) {
    for (int n : {2, 4, 8, 16, 32, 64, 100, 128, 384, 768, 1024, 1536, 4096}) b->Arg(n);
}

// Registers "<family>/<function>/cached/<n>" over dense_lengths and, when stream is set,
// "<family>/<function>/stream/768".
template <class F>
void register_dense(const std::string& family, const std::string& function, F f, bool needs_avx512, bool stream) {
    benchmark::RegisterBenchmark((family + "/" + function + "/cached").c_str(),
                                 [f, needs_avx512](benchmark::State& s) { run_cached(s, f, needs_avx512); })
        ->Apply(dense_lengths);
    if (stream)
        benchmark::RegisterBenchmark((family + "/" + function + "/stream").c_str(),
                                     [f, needs_avx512](benchmark::State& s) { run_stream(s, f, needs_avx512); })
            ->Arg(kStreamDim);
}

// Peers that take plain pointers and a length.
template <class G>
auto offset_adapter(G g) {
    return [g](const float* a, int32_t ao, const float* b, int32_t bo, int32_t n) { return g(a + ao, b + bo, n); };
}

}  // namespace ostrel_bench
