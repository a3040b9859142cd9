// The reciprocal emulation's cost against the instruction, per 32 floats (one bulk-scorer call's worth),
// all rows in one run: inputs cycle through a pool of 4096 scores-to-be (v + 1 in [1, 2^16), full fractions).
//   rcp14/instruction        vrcp14ps zmm, two per 32 floats
//   rcp14/avx2               rcp14_f32x8, four per 32 floats (its lookup is one vpgatherdd)
//   rcp14/avx2_any_input_path  the same without its short form for normal inputs and results
//   rcp14/scalar             rcp14_f32, 32 calls
//   lookup/gather            the table lookup alone as rcp14_f32x8 does it (vpgatherdd, scale 2, masked)
//   lookup/gather_xmm        the same as two 4-lane vpgatherdd xmm
//   lookup/scalar_loads      the same 8 entries by 8 scalar loads and vpinsrd
// Compare medians of --benchmark_repetitions=9 --benchmark_report_aggregates_only=true.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "ext/backends/rcp14.h"
#include "ext/backends/rcp14_avx2.h"

namespace {

// Times seven loops of one shape: a CPU check where the row needs one, the input pool fetched
// before timing starts, one batch per iteration, then the number of floats reported. The loops
// walk the same inputs in the same order, so their rows can be compared with each other. The three
// lookup rows also share one index computation and differ in how they fetch the table entries.
// Each result goes through DoNotOptimize, without which the compiler could drop the work being
// timed.
constexpr uint32_t kPool = 4096;
// Has to divide kPool: the offset steps by kBatch and wraps at kPool, so the last batch starts at
// 4064 and ends on index 4095. It also has to stay a multiple of 8 for the vector loops, and
// rcp14_instruction spells it out as two loads of 16.
constexpr uint32_t kBatch = 32;

// Built on the first call and kept for the whole process. The benchmarks call it ahead of their
// timed loops, so generating the values is not measured.
const std::vector<float>& pool() {
    static const std::vector<float> inputs = [] {
        std::vector<float> v(kPool);
        // A fixed seed gives the same inputs on every run. It must not be zero, because the shifts
        // and xors below would then yield zero forever.
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (float& x : v) {
            state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
            const uint64_t r = state * 0x2545F4914F6CDD1Dull;
            // The top 4 bits of r pick the exponent and bits 8 to 30 the fraction. With r >> 60
            // equal to 3, the biased exponent is 130 and the value lies in [8, 16); the largest,
            // 15, gives [2^15, 2^16).
            const uint32_t bits = ((127u + static_cast<uint32_t>(r >> 60)) << 23) | (static_cast<uint32_t>(r >> 8) & 0x7FFFFFu);
            std::memcpy(&x, &bits, sizeof x);
        }
        return v;
    }();
    return inputs;
}

// Returns true when the caller must leave at once, before it executes an instruction the CPU does
// not have. SkipWithError only marks the run as skipped; it does not return from the benchmark.
bool skip_unless(benchmark::State& state, bool supported, const char* why) {
    if (!supported) state.SkipWithError(why);
    return !supported;
}

__attribute__((target("avx512f"))) void rcp14_instruction(benchmark::State& state) {
    if (skip_unless(state, __builtin_cpu_supports("avx512f"), "CPU lacks AVX-512 F")) return;
    const float* in = pool().data();
    uint32_t i = 0;
    for (auto _ : state) {
        __m512 a = _mm512_maskz_rcp14_ps(0xFFFF, _mm512_loadu_ps(in + i));  // all lanes: no undefined pass-through
        __m512 b = _mm512_maskz_rcp14_ps(0xFFFF, _mm512_loadu_ps(in + i + 16));
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        i = (i + kBatch) % kPool;
    }
    // Counts floats rather than iterations, so the items-per-second figure is per input and has
    // the same unit in each row.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

// Form is a template argument, not a run-time pointer, so the compiler knows the callee and can
// inline it into the loop. Each form gets its own instantiation and its own row.
template <__m256 (*Form)(__m256)>
__attribute__((target("avx2,fma"))) void rcp14_avx2(benchmark::State& state) {
    if (skip_unless(state, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"), "CPU lacks AVX2/FMA")) return;
    const float* in = pool().data();
    uint32_t i = 0;
    for (auto _ : state) {
        for (uint32_t j = 0; j < kBatch; j += 8) {
            __m256 r = Form(_mm256_loadu_ps(in + i + j));
            benchmark::DoNotOptimize(r);
        }
        i = (i + kBatch) % kPool;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

void rcp14_scalar(benchmark::State& state) {
    const float* in = pool().data();
    uint32_t i = 0;
    for (auto _ : state) {
        for (uint32_t j = 0; j < kBatch; ++j) {
            float r = ostrel_simd::ext::rcp14_f32(in[i + j]);
            // Applied to each float, which makes the compiler produce 32 separate results instead
            // of merging the calls into vector code.
            benchmark::DoNotOptimize(r);
        }
        i = (i + kBatch) % kPool;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

// Drops the sign and exponent and keeps the top 16 of the 23 fraction bits, so an index lies in
// 0..65535. For 1.5f (0x3FC00000) the fraction is 0x400000, and shifting it right by 7 gives
// 0x8000.
__attribute__((target("avx2,fma"))) inline __m256i table_index_i32x8(const float* p) {
    return _mm256_srli_epi32(_mm256_and_si256(_mm256_castps_si256(_mm256_loadu_ps(p)), _mm256_set1_epi32(0x7FFFFF)), 7);
}

__attribute__((target("avx2,fma"))) void lookup_gather(benchmark::State& state) {
    if (skip_unless(state, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"), "CPU lacks AVX2/FMA")) return;
    const float* in = pool().data();
    // The gather intrinsic takes an int pointer, though the entries are 16 bits wide. Scale 2 in
    // the gather makes an index count entries, not ints.
    const int* table = reinterpret_cast<const int*>(ostrel_simd::ext::kRcp14Fraction16);
    uint32_t i = 0;
    for (auto _ : state) {
        for (uint32_t j = 0; j < kBatch; j += 8) {
            // Each lane loads 4 bytes from byte offset 2 * index: the wanted entry in the low half
            // and its neighbour in the high half, which the mask clears. Index 65535 therefore
            // touches the two bytes after its own entry, so the table's storage has to be readable
            // that far.
            __m256i e = _mm256_and_si256(_mm256_i32gather_epi32(table, table_index_i32x8(in + i + j), 2), _mm256_set1_epi32(0xFFFF));
            benchmark::DoNotOptimize(e);
        }
        i = (i + kBatch) % kPool;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

__attribute__((target("avx2,fma"))) void lookup_gather_xmm(benchmark::State& state) {
    if (skip_unless(state, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"), "CPU lacks AVX2/FMA")) return;
    const float* in = pool().data();
    const int* table = reinterpret_cast<const int*>(ostrel_simd::ext::kRcp14Fraction16);
    uint32_t i = 0;
    for (auto _ : state) {
        for (uint32_t j = 0; j < kBatch; j += 8) {
            const __m256i k = table_index_i32x8(in + i + j);
            const __m128i lo = _mm_i32gather_epi32(table, _mm256_castsi256_si128(k), 2);
            const __m128i hi = _mm_i32gather_epi32(table, _mm256_extracti128_si256(k, 1), 2);
            // The widening cast leaves the upper half undefined, and the insert then fills it with
            // hi. One mask after the join clears the neighbouring entries in all 8 lanes.
            __m256i e = _mm256_and_si256(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), _mm256_set1_epi32(0xFFFF));
            benchmark::DoNotOptimize(e);
        }
        i = (i + kBatch) % kPool;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

__attribute__((target("avx2,fma"))) void lookup_scalar_loads(benchmark::State& state) {
    if (skip_unless(state, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"), "CPU lacks AVX2/FMA")) return;
    const float* in = pool().data();
    const uint16_t* table = ostrel_simd::ext::kRcp14Fraction16;
    uint32_t i = 0;
    for (auto _ : state) {
        for (uint32_t j = 0; j < kBatch; j += 8) {
            const __m256i k = table_index_i32x8(in + i + j);
            const __m128i lo = _mm256_castsi256_si128(k), hi = _mm256_extracti128_si256(k, 1);
            // The entries are uint16_t and widen to int with zero upper bits, so this variant
            // needs no mask and reads nothing beyond the entry itself. Lane 0 goes through a plain
            // register move, and lanes 1 to 3 are inserted one by one.
            __m128i e_lo = _mm_cvtsi32_si128(table[_mm_cvtsi128_si32(lo)]);
            e_lo = _mm_insert_epi32(e_lo, table[_mm_extract_epi32(lo, 1)], 1);
            e_lo = _mm_insert_epi32(e_lo, table[_mm_extract_epi32(lo, 2)], 2);
            e_lo = _mm_insert_epi32(e_lo, table[_mm_extract_epi32(lo, 3)], 3);
            __m128i e_hi = _mm_cvtsi32_si128(table[_mm_cvtsi128_si32(hi)]);
            e_hi = _mm_insert_epi32(e_hi, table[_mm_extract_epi32(hi, 1)], 1);
            e_hi = _mm_insert_epi32(e_hi, table[_mm_extract_epi32(hi, 2)], 2);
            e_hi = _mm_insert_epi32(e_hi, table[_mm_extract_epi32(hi, 3)], 3);
            __m256i e = _mm256_inserti128_si256(_mm256_castsi128_si256(e_lo), e_hi, 1);
            benchmark::DoNotOptimize(e);
        }
        i = (i + kBatch) % kPool;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

BENCHMARK(rcp14_instruction)->Name("rcp14/instruction");
BENCHMARK(rcp14_avx2<ostrel_simd::ext::rcp14_f32x8>)->Name("rcp14/avx2");
// Same loop and inputs as the row above. The pool holds only normal values whose reciprocals are
// normal too, so the gap between the two rows is what the short form saves.
BENCHMARK(rcp14_avx2<ostrel_simd::ext::rcp14_detail::rcp14_any_f32x8>)->Name("rcp14/avx2_any_input_path");
BENCHMARK(rcp14_scalar)->Name("rcp14/scalar");
BENCHMARK(lookup_gather)->Name("lookup/gather");
BENCHMARK(lookup_gather_xmm)->Name("lookup/gather_xmm");
BENCHMARK(lookup_scalar_loads)->Name("lookup/scalar_loads");

}  // namespace
