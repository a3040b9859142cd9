// The machine's own limits, measured in the same run as the kernels so that every figure is a ratio.
// Every loop is inline asm, so the compiler cannot reshape what is being timed; each row sets
// items = instructions (or chain steps) and bytes = bytes read, and bench/report turns them into
// ns per instruction / GB/s.
//   limits/fma_latency/<bits>        one dependent vfmadd231ps (ss for 32) chain: latency per FMA
//   limits/fma_throughput/512        twelve independent vfmadd231ps zmm chains: FMAs per second, the
//                                     bound of many scores side by side
//   limits/chain_bound_<bits>/cached/<n>  n / lanes dependent FMAs on registers plus the kernel's own lane
//                                     reduction, chained call to call like the cached kernel rows: the
//                                     bound of a one-accumulator kernel on cached data
//   limits/l1_load/<bits>            independent loads from a 4 KB buffer: L1 load throughput
//   limits/l2_load/512               the same from a 256 KB buffer (L2-resident: tables beyond 32 KB)
//   limits/read_bandwidth/<bits>     independent loads streaming through the 614 MB database
//   limits/vpermt2w/512              eight independent two-table word permutes in flight
//   limits/vgatherdps/512            four independent 16-lane gathers from a 16 KB table
#include "harness.h"
#include "internal/intrinsics.h"
#include "internal/isa.h"
#include "internal/lanes.h"

namespace ostrel_bench {
namespace {

constexpr int64_t kBlock = 64;  // instructions per asm block

// ---- FMA chain latency -------------------------------------------------------------------------
// 0 * 0 + 0 keeps every value +0.0: no subnormal or overflow ever reaches the FMA unit.

OSTREL_ISA_AVX_FMA __attribute__((noinline)) void fma_chain_f32(int64_t blocks) {
    asm volatile(
        "vxorps %%xmm0, %%xmm0, %%xmm0\n\tvxorps %%xmm1, %%xmm1, %%xmm1\n\tvxorps %%xmm2, %%xmm2, %%xmm2\n"
        "1:\n\t.rept 64\n\tvfmadd231ss %%xmm1, %%xmm2, %%xmm0\n\t.endr\n\tdec %0\n\tjnz 1b"
        : "+r"(blocks)::"xmm0", "xmm1", "xmm2", "cc");
}
OSTREL_ISA_AVX_FMA __attribute__((noinline)) void fma_chain_f32x4(int64_t blocks) {
    asm volatile(
        "vxorps %%xmm0, %%xmm0, %%xmm0\n\tvxorps %%xmm1, %%xmm1, %%xmm1\n\tvxorps %%xmm2, %%xmm2, %%xmm2\n"
        "1:\n\t.rept 64\n\tvfmadd231ps %%xmm1, %%xmm2, %%xmm0\n\t.endr\n\tdec %0\n\tjnz 1b"
        : "+r"(blocks)::"xmm0", "xmm1", "xmm2", "cc");
}
OSTREL_ISA_AVX_FMA __attribute__((noinline)) void fma_chain_f32x8(int64_t blocks) {
    asm volatile(
        "vxorps %%ymm0, %%ymm0, %%ymm0\n\tvxorps %%ymm1, %%ymm1, %%ymm1\n\tvxorps %%ymm2, %%ymm2, %%ymm2\n"
        "1:\n\t.rept 64\n\tvfmadd231ps %%ymm1, %%ymm2, %%ymm0\n\t.endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
        : "+r"(blocks)::"xmm0", "xmm1", "xmm2", "cc");
}
OSTREL_ISA_AVX512_F __attribute__((noinline)) void fma_chain_f32x16(int64_t blocks) {
    asm volatile(
        "vpxord %%zmm0, %%zmm0, %%zmm0\n\tvpxord %%zmm1, %%zmm1, %%zmm1\n\tvpxord %%zmm2, %%zmm2, %%zmm2\n"
        "1:\n\t.rept 64\n\tvfmadd231ps %%zmm1, %%zmm2, %%zmm0\n\t.endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
        : "+r"(blocks)::"xmm0", "xmm1", "xmm2", "cc");
}

// Twelve accumulators: 4-cycle latency x 1 zmm FMA per cycle needs 4 in flight; 12 leave no doubt.
OSTREL_ISA_AVX512_F __attribute__((noinline)) void fma_independent_f32x16(int64_t blocks) {
    asm volatile(
        "vpxord %%zmm0, %%zmm0, %%zmm0\n\tvpxord %%zmm1, %%zmm1, %%zmm1\n\tvpxord %%zmm2, %%zmm2, %%zmm2\n\t"
        "vpxord %%zmm3, %%zmm3, %%zmm3\n\tvpxord %%zmm4, %%zmm4, %%zmm4\n\tvpxord %%zmm5, %%zmm5, %%zmm5\n\t"
        "vpxord %%zmm6, %%zmm6, %%zmm6\n\tvpxord %%zmm7, %%zmm7, %%zmm7\n\tvpxord %%zmm8, %%zmm8, %%zmm8\n\t"
        "vpxord %%zmm9, %%zmm9, %%zmm9\n\tvpxord %%zmm10, %%zmm10, %%zmm10\n\tvpxord %%zmm11, %%zmm11, %%zmm11\n\t"
        "vpxord %%zmm12, %%zmm12, %%zmm12\n\tvpxord %%zmm13, %%zmm13, %%zmm13\n"
        "1:\n\t.rept 16\n\t"
        "vfmadd231ps %%zmm12, %%zmm13, %%zmm0\n\tvfmadd231ps %%zmm12, %%zmm13, %%zmm1\n\t"
        "vfmadd231ps %%zmm12, %%zmm13, %%zmm2\n\tvfmadd231ps %%zmm12, %%zmm13, %%zmm3\n\t"
        "vfmadd231ps %%zmm12, %%zmm13, %%zmm4\n\tvfmadd231ps %%zmm12, %%zmm13, %%zmm5\n\t"
        "vfmadd231ps %%zmm12, %%zmm13, %%zmm6\n\tvfmadd231ps %%zmm12, %%zmm13, %%zmm7\n\t"
        "vfmadd231ps %%zmm12, %%zmm13, %%zmm8\n\tvfmadd231ps %%zmm12, %%zmm13, %%zmm9\n\t"
        "vfmadd231ps %%zmm12, %%zmm13, %%zmm10\n\tvfmadd231ps %%zmm12, %%zmm13, %%zmm11\n\t"
        ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
        : "+r"(blocks)::"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
          "xmm12", "xmm13", "cc");
}

// The same twelve chains on ymm: the avx2 path's bound (Zen 3 to Zen 5: 2 ymm FMAs per cycle).
OSTREL_ISA_AVX_FMA __attribute__((noinline)) void fma_independent_f32x8(int64_t blocks) {
    asm volatile(
        "vxorps %%ymm0, %%ymm0, %%ymm0\n\tvxorps %%ymm1, %%ymm1, %%ymm1\n\tvxorps %%ymm2, %%ymm2, %%ymm2\n\t"
        "vxorps %%ymm3, %%ymm3, %%ymm3\n\tvxorps %%ymm4, %%ymm4, %%ymm4\n\tvxorps %%ymm5, %%ymm5, %%ymm5\n\t"
        "vxorps %%ymm6, %%ymm6, %%ymm6\n\tvxorps %%ymm7, %%ymm7, %%ymm7\n\tvxorps %%ymm8, %%ymm8, %%ymm8\n\t"
        "vxorps %%ymm9, %%ymm9, %%ymm9\n\tvxorps %%ymm10, %%ymm10, %%ymm10\n\tvxorps %%ymm11, %%ymm11, %%ymm11\n\t"
        "vxorps %%ymm12, %%ymm12, %%ymm12\n\tvxorps %%ymm13, %%ymm13, %%ymm13\n"
        "1:\n\t.rept 16\n\t"
        "vfmadd231ps %%ymm12, %%ymm13, %%ymm0\n\tvfmadd231ps %%ymm12, %%ymm13, %%ymm1\n\t"
        "vfmadd231ps %%ymm12, %%ymm13, %%ymm2\n\tvfmadd231ps %%ymm12, %%ymm13, %%ymm3\n\t"
        "vfmadd231ps %%ymm12, %%ymm13, %%ymm4\n\tvfmadd231ps %%ymm12, %%ymm13, %%ymm5\n\t"
        "vfmadd231ps %%ymm12, %%ymm13, %%ymm6\n\tvfmadd231ps %%ymm12, %%ymm13, %%ymm7\n\t"
        "vfmadd231ps %%ymm12, %%ymm13, %%ymm8\n\tvfmadd231ps %%ymm12, %%ymm13, %%ymm9\n\t"
        "vfmadd231ps %%ymm12, %%ymm13, %%ymm10\n\tvfmadd231ps %%ymm12, %%ymm13, %%ymm11\n\t"
        ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
        : "+r"(blocks)::"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
          "xmm12", "xmm13", "cc");
}

// Items are FMA instructions, so ns per pair of a d-float score is (d / lanes) / items_per_second.
template <void (*fmas)(int64_t)>
void fma_throughput(benchmark::State& state, bool needs_avx512) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    constexpr int64_t kBlocks = 64;
    for (auto _ : state) fmas(kBlocks);
    state.SetItemsProcessed(state.iterations() * kBlocks * 16 * 12);
}

template <void (*chain)(int64_t)>
void fma_latency(benchmark::State& state, bool needs_avx512) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    constexpr int64_t kBlocks = 64;
    for (auto _ : state) chain(kBlocks);
    state.SetItemsProcessed(state.iterations() * kBlocks * kBlock);
}

// ---- Chain bound of a chunked kernel -----------------------------------------------------------
// acc starts as the broadcast of a zero that depends on the previous call (like the kernel's first
// loads, whose address depends on it), then `chunks` dependent FMAs, then the kernel's reduction.

OSTREL_ISA_AVX_FMA __attribute__((noinline)) float chain_bound_f32x4(int32_t chunks, int32_t zero) {
    __m128 acc_f32x4 = _mm_castsi128_ps(_mm_set1_epi32(zero));
    if (chunks <= 0) return _mm_cvtss_f32(acc_f32x4);
    const __m128 zero_f32x4 = _mm_setzero_ps();
    asm volatile("1:\n\tvfmadd231ps %2, %2, %0\n\tdec %1\n\tjnz 1b" : "+x"(acc_f32x4), "+r"(chunks) : "x"(zero_f32x4) : "cc");
    return ostrel_simd::detail::sum_lanes_sequential_f32x4(acc_f32x4);
}
OSTREL_ISA_AVX_FMA __attribute__((noinline)) float chain_bound_f32x8(int32_t chunks, int32_t zero) {
    __m256 acc_f32x8 = _mm256_castsi256_ps(_mm256_set1_epi32(zero));
    if (chunks <= 0) return _mm256_cvtss_f32(acc_f32x8);
    const __m256 zero_f32x8 = _mm256_setzero_ps();
    asm volatile("1:\n\tvfmadd231ps %2, %2, %0\n\tdec %1\n\tjnz 1b" : "+x"(acc_f32x8), "+r"(chunks) : "x"(zero_f32x8) : "cc");
    return ostrel_simd::detail::sum_lanes_sequential_f32x8(acc_f32x8);
}
OSTREL_ISA_AVX512_F __attribute__((noinline)) float chain_bound_f32x16(int32_t chunks, int32_t zero) {
    __m512 acc_f32x16 = _mm512_castsi512_ps(_mm512_set1_epi32(zero));
    if (chunks <= 0) return _mm512_cvtss_f32(acc_f32x16);
    const __m512 zero_f32x16 = _mm512_setzero_ps();
    asm volatile("1:\n\tvfmadd231ps %2, %2, %0\n\tdec %1\n\tjnz 1b" : "+v"(acc_f32x16), "+r"(chunks) : "v"(zero_f32x16) : "cc");
    return ostrel_simd::detail::sum_halving_f32x16(acc_f32x16);
}

template <float (*bound)(int32_t, int32_t), int32_t kLanes>
void chain_bound(benchmark::State& state, bool needs_avx512) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const auto n = static_cast<int32_t>(state.range(0));
    const int32_t chunks = n / kLanes;
    int32_t zero = 0;
    float result = 0.0f;
    for (auto _ : state) {
        result = bound(chunks, zero);
        zero = zero_after(result);
    }
    benchmark::DoNotOptimize(result);
    state.SetItemsProcessed(state.iterations() * chunks);
}

// ---- L1 / L2 load throughput ---------------------------------------------------------------------
// Sixteen (256-bit) or eight (512-bit) loads into eight registers per 512-byte step, `steps` steps per
// pass, nothing consumes them.

OSTREL_ISA_AVX __attribute__((noinline)) void loads_256(const float* buffer, int64_t steps, int64_t passes) {
    asm volatile(
        "1:\n\tmov %1, %%rax\n\tmov %2, %%rdx\n"
        "2:\n\t"
        "vmovups (%%rax), %%ymm0\n\tvmovups 32(%%rax), %%ymm1\n\tvmovups 64(%%rax), %%ymm2\n\tvmovups 96(%%rax), %%ymm3\n\t"
        "vmovups 128(%%rax), %%ymm4\n\tvmovups 160(%%rax), %%ymm5\n\tvmovups 192(%%rax), %%ymm6\n\tvmovups 224(%%rax), %%ymm7\n\t"
        "vmovups 256(%%rax), %%ymm0\n\tvmovups 288(%%rax), %%ymm1\n\tvmovups 320(%%rax), %%ymm2\n\tvmovups 352(%%rax), %%ymm3\n\t"
        "vmovups 384(%%rax), %%ymm4\n\tvmovups 416(%%rax), %%ymm5\n\tvmovups 448(%%rax), %%ymm6\n\tvmovups 480(%%rax), %%ymm7\n\t"
        "add $512, %%rax\n\tdec %%rdx\n\tjnz 2b\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
        : "+r"(passes)
        : "r"(buffer), "r"(steps)
        : "rax", "rdx", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");
}
OSTREL_ISA_AVX512_F __attribute__((noinline)) void loads_512(const float* buffer, int64_t steps, int64_t passes) {
    asm volatile(
        "1:\n\tmov %1, %%rax\n\tmov %2, %%rdx\n"
        "2:\n\t"
        "vmovups (%%rax), %%zmm0\n\tvmovups 64(%%rax), %%zmm1\n\tvmovups 128(%%rax), %%zmm2\n\tvmovups 192(%%rax), %%zmm3\n\t"
        "vmovups 256(%%rax), %%zmm4\n\tvmovups 320(%%rax), %%zmm5\n\tvmovups 384(%%rax), %%zmm6\n\tvmovups 448(%%rax), %%zmm7\n\t"
        "add $512, %%rax\n\tdec %%rdx\n\tjnz 2b\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
        : "+r"(passes)
        : "r"(buffer), "r"(steps)
        : "rax", "rdx", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");
}

template <void (*loads)(const float*, int64_t, int64_t), int kBits, int64_t kBytes>
void load_throughput(benchmark::State& state, bool needs_avx512) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const Buffer<float> buffer = random_floats(kBytes / sizeof(float), 4);
    const int64_t passes = 256 * 1024 / kBytes;  // 256 KB read per iteration
    for (auto _ : state) loads(buffer.get(), kBytes / 512, passes);
    constexpr int64_t kBytesPerLoad = kBits / 8;
    state.SetItemsProcessed(state.iterations() * passes * kBytes / kBytesPerLoad);
    state.SetBytesProcessed(state.iterations() * passes * kBytes);
}

// ---- Single-thread streaming read bandwidth ------------------------------------------------------
// One 64 KB slice of the database per iteration, walking through all of it in order, as the stream rows do.

constexpr size_t kSliceBytes = 64 * 1024;

OSTREL_ISA_AVX __attribute__((noinline)) void stream_reads_256(const float* slice) {
    asm volatile(
        "mov $256, %%edx\n"
        "1:\n\t"
        "vmovups (%0), %%ymm0\n\tvmovups 32(%0), %%ymm1\n\tvmovups 64(%0), %%ymm2\n\tvmovups 96(%0), %%ymm3\n\t"
        "vmovups 128(%0), %%ymm4\n\tvmovups 160(%0), %%ymm5\n\tvmovups 192(%0), %%ymm6\n\tvmovups 224(%0), %%ymm7\n\t"
        "add $256, %0\n\tdec %%edx\n\tjnz 1b\n\tvzeroupper"
        : "+r"(slice)::"rdx", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");
}
OSTREL_ISA_AVX512_F __attribute__((noinline)) void stream_reads_512(const float* slice) {
    asm volatile(
        "mov $128, %%edx\n"
        "1:\n\t"
        "vmovups (%0), %%zmm0\n\tvmovups 64(%0), %%zmm1\n\tvmovups 128(%0), %%zmm2\n\tvmovups 192(%0), %%zmm3\n\t"
        "vmovups 256(%0), %%zmm4\n\tvmovups 320(%0), %%zmm5\n\tvmovups 384(%0), %%zmm6\n\tvmovups 448(%0), %%zmm7\n\t"
        "add $512, %0\n\tdec %%edx\n\tjnz 1b\n\tvzeroupper"
        : "+r"(slice)::"rdx", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");
}

template <void (*reads)(const float*)>
void read_bandwidth(benchmark::State& state, bool needs_avx512) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const float* database = stream_database();
    constexpr size_t kSlices = kStreamBytes / kSliceBytes;
    size_t slice = 0;
    for (auto _ : state) {
        reads(database + slice * (kSliceBytes / sizeof(float)));
        if (++slice == kSlices) slice = 0;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSliceBytes));
}

// ---- Two-table word permute throughput -----------------------------------------------------------
// vpermt2w overwrites its first table, so each of the eight destinations is a chain of its own; eight
// chains in flight hide the latency and leave the permute port as the limit.

OSTREL_ISA_AVX512_F_BW_DQ __attribute__((noinline)) void permutes(int64_t blocks) {
    asm volatile(
        "vpxord %%zmm8, %%zmm8, %%zmm8\n\tvpternlogd $0xff, %%zmm9, %%zmm9, %%zmm9\n\t"
        "vpxord %%zmm0, %%zmm0, %%zmm0\n\tvpxord %%zmm1, %%zmm1, %%zmm1\n\tvpxord %%zmm2, %%zmm2, %%zmm2\n\t"
        "vpxord %%zmm3, %%zmm3, %%zmm3\n\tvpxord %%zmm4, %%zmm4, %%zmm4\n\tvpxord %%zmm5, %%zmm5, %%zmm5\n\t"
        "vpxord %%zmm6, %%zmm6, %%zmm6\n\tvpxord %%zmm7, %%zmm7, %%zmm7\n"
        "1:\n\t.rept 8\n\t"
        "vpermt2w %%zmm9, %%zmm8, %%zmm0\n\tvpermt2w %%zmm9, %%zmm8, %%zmm1\n\t"
        "vpermt2w %%zmm9, %%zmm8, %%zmm2\n\tvpermt2w %%zmm9, %%zmm8, %%zmm3\n\t"
        "vpermt2w %%zmm9, %%zmm8, %%zmm4\n\tvpermt2w %%zmm9, %%zmm8, %%zmm5\n\t"
        "vpermt2w %%zmm9, %%zmm8, %%zmm6\n\tvpermt2w %%zmm9, %%zmm8, %%zmm7\n\t"
        ".endr\n\tdec %0\n\tjnz 1b\n\tvzeroupper"
        : "+r"(blocks)::"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "cc");
}

void permute_throughput(benchmark::State& state) {
    if (skip_without_avx512(state)) return;
    constexpr int64_t kBlocks = 64;
    for (auto _ : state) permutes(kBlocks);
    state.SetItemsProcessed(state.iterations() * kBlocks * kBlock);
}

// ---- 16-lane gather throughput -------------------------------------------------------------------
// Four independent gathers per step, each with its own all-ones mask (a gather clears its mask).
// Lane j reads float 256 * j + 17 * j of a 16 KB table: 16 different cache lines, as code assembly does.

OSTREL_ISA_AVX512_F __attribute__((noinline)) void gathers(const float* table, const int32_t* indices, int64_t steps) {
    asm volatile(
        "vmovdqu32 (%2), %%zmm8\n"
        "1:\n\t"
        "kxnorw %%k0, %%k0, %%k1\n\tvgatherdps (%1,%%zmm8,4), %%zmm0%{%%k1%}\n\t"
        "kxnorw %%k0, %%k0, %%k2\n\tvgatherdps (%1,%%zmm8,4), %%zmm1%{%%k2%}\n\t"
        "kxnorw %%k0, %%k0, %%k3\n\tvgatherdps (%1,%%zmm8,4), %%zmm2%{%%k3%}\n\t"
        "kxnorw %%k0, %%k0, %%k4\n\tvgatherdps (%1,%%zmm8,4), %%zmm3%{%%k4%}\n\t"
        "dec %0\n\tjnz 1b\n\tvzeroupper"
        : "+r"(steps)
        : "r"(table), "r"(indices)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm8", "k1", "k2", "k3", "k4", "cc", "memory");
}

void gather_throughput(benchmark::State& state) {
    if (skip_without_avx512(state)) return;
    const Buffer<float> table = random_floats(4096, 5);
    alignas(64) int32_t indices[16];
    for (int32_t j = 0; j < 16; ++j) indices[j] = 256 * j + 17 * j;
    constexpr int64_t kSteps = 256;
    for (auto _ : state) gathers(table.get(), indices, kSteps);
    state.SetItemsProcessed(state.iterations() * kSteps * 4);
}

bool register_all() {
    benchmark::RegisterBenchmark("limits/fma_latency/32", [](benchmark::State& s) { fma_latency<fma_chain_f32>(s, false); });
    benchmark::RegisterBenchmark("limits/fma_latency/128", [](benchmark::State& s) { fma_latency<fma_chain_f32x4>(s, false); });
    benchmark::RegisterBenchmark("limits/fma_latency/256", [](benchmark::State& s) { fma_latency<fma_chain_f32x8>(s, false); });
    benchmark::RegisterBenchmark("limits/fma_latency/512", [](benchmark::State& s) { fma_latency<fma_chain_f32x16>(s, true); });
    benchmark::RegisterBenchmark("limits/fma_throughput/256",
                                 [](benchmark::State& s) { fma_throughput<fma_independent_f32x8>(s, false); });
    benchmark::RegisterBenchmark("limits/fma_throughput/512",
                                 [](benchmark::State& s) { fma_throughput<fma_independent_f32x16>(s, true); });
    benchmark::RegisterBenchmark("limits/chain_bound_128/cached",
                                 [](benchmark::State& s) { chain_bound<chain_bound_f32x4, 4>(s, false); })
        ->Apply(dense_lengths);
    benchmark::RegisterBenchmark("limits/chain_bound_256/cached",
                                 [](benchmark::State& s) { chain_bound<chain_bound_f32x8, 8>(s, false); })
        ->Apply(dense_lengths);
    benchmark::RegisterBenchmark("limits/chain_bound_512/cached",
                                 [](benchmark::State& s) { chain_bound<chain_bound_f32x16, 16>(s, true); })
        ->Apply(dense_lengths);
    benchmark::RegisterBenchmark("limits/l1_load/256",
                                 [](benchmark::State& s) { load_throughput<loads_256, 256, 4096>(s, false); });
    benchmark::RegisterBenchmark("limits/l1_load/512",
                                 [](benchmark::State& s) { load_throughput<loads_512, 512, 4096>(s, true); });
    benchmark::RegisterBenchmark("limits/l2_load/512",
                                 [](benchmark::State& s) { load_throughput<loads_512, 512, 256 * 1024>(s, true); });
    benchmark::RegisterBenchmark("limits/read_bandwidth/256",
                                 [](benchmark::State& s) { read_bandwidth<stream_reads_256>(s, false); });
    benchmark::RegisterBenchmark("limits/read_bandwidth/512",
                                 [](benchmark::State& s) { read_bandwidth<stream_reads_512>(s, true); });
    benchmark::RegisterBenchmark("limits/vpermt2w/512", permute_throughput);
    benchmark::RegisterBenchmark("limits/vgatherdps/512", gather_throughput);
    return true;
}

const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
