// Compares the reciprocal emulation (rcp14_f32, rcp14_f32x8 and the latter's path for any input) with
// vrcp14ps over all 2^32 inputs, on several threads. Prints the first mismatches of each form, the
// counts and the time; exits 1 on any mismatch or without AVX-512. Usage: rcp14_sweep [THREADS] (default: all hardware threads).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "ext/backends/rcp14.h"
#include "ext/backends/rcp14_avx2.h"
#include "support/rcp14_instruction.h"

namespace {

// Worker threads draw slices of the 32-bit input space from a shared atomic counter until none are
// left. For each block of 16 inputs a worker takes the instruction's results as the reference and
// compares the three emulated forms with them bit for bit. Mismatches are printed under a lock as
// they occur and tallied per form. The main thread joins the workers before it reads the totals
// and turns them into the exit code.
constexpr uint64_t kSliceInputs = 1u << 16;
// 2^32 does not fit in 32 bits, hence the 64-bit arithmetic. The division gives 65536 slices of
// 65536 inputs.
constexpr uint64_t kSlices = (uint64_t{1} << 32) / kSliceInputs;
constexpr int kMismatchesShown = 10;

// One instance is shared by all workers. The atomics need no lock, while shown is a plain int and
// may be touched only with print held.
struct Counts {
    std::atomic<uint64_t> scalar{0}, avx2{0}, avx2_any{0};
    std::atomic<uint64_t> next_slice{0};
    std::mutex print;
    int shown = 0;
};

// The lines printed are the first to arrive from any thread, not those with the lowest inputs, and
// the three forms draw on one limit of ten.
void report(Counts& counts, const char* form, uint32_t x, uint32_t want, uint32_t got) {
    std::lock_guard<std::mutex> lock(counts.print);
    if (counts.shown++ < kMismatchesShown)
        std::printf("mismatch (%s): input 0x%08x: instruction 0x%08x, emulation 0x%08x\n", form, x, want, got);
}

// 8 lanes x0 .. x0 + 7 through an 8-lane form.
template <__m256 (*Form)(__m256)>
__attribute__((target("avx2,fma"))) void run_x8(uint32_t x0, uint32_t* out) {
    // Adds to the bit patterns as integers, so x0 = 0x3F800000 yields the floats 0x3F800000 to
    // 0x3F800007, which are neighbours in representation.
    const __m256i x_i32x8 =
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(x0)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_castps_si256(Form(_mm256_castsi256_ps(x_i32x8))));
}

void sweep_slices(Counts& counts) {
    uint32_t want[16], got[16], got_any[16];
    // fetch_add gives each slice to exactly one thread. Every worker overshoots once to learn that
    // the work is done, so the counter ends above kSlices; its 64 bits leave room for that.
    for (uint64_t slice; (slice = counts.next_slice.fetch_add(1)) < kSlices;) {
        uint64_t scalar = 0, avx2 = 0, avx2_any = 0;
        // Slice 0x3F80 starts at input 0x3F800000. The last slice starts at 0xFFFF0000, so adding
        // up to 65535 never wraps.
        const uint32_t first = static_cast<uint32_t>(slice * kSliceInputs);
        for (uint32_t i = 0; i < kSliceInputs; i += 16) {
            const uint32_t x0 = first + i;
            ostrel_test::rcp14_instruction_bits_from(x0, want);
            for (uint32_t half = 0; half < 16; half += 8) {
                run_x8<ostrel_simd::ext::rcp14_f32x8>(x0 + half, got + half);
                run_x8<ostrel_simd::ext::rcp14_detail::rcp14_any_f32x8>(x0 + half, got_any + half);
            }
            for (uint32_t l = 0; l < 16; ++l) {
                const uint32_t emulated = ostrel_simd::ext::rcp14_bits_u32(x0 + l);
                // Compares bits, not floats, so a NaN payload or the sign of a zero counts as a
                // difference.
                if (emulated != want[l]) ++scalar, report(counts, "scalar", x0 + l, want[l], emulated);
                if (got[l] != want[l]) ++avx2, report(counts, "avx2", x0 + l, want[l], got[l]);
                if (got_any[l] != want[l]) ++avx2_any, report(counts, "avx2, path for any input", x0 + l, want[l], got_any[l]);
            }
        }
        // Tallies stay local during a slice and are added once at its end, which keeps the threads
        // from contending for the atomics on each mismatch.
        counts.scalar += scalar;
        counts.avx2 += avx2;
        counts.avx2_any += avx2_any;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!__builtin_cpu_supports("avx512f")) {
        std::fprintf(stderr, "rcp14_sweep: this CPU lacks AVX-512 F, so vrcp14ps cannot run here\n");
        return 1;
    }
    // hardware_concurrency may return 0 when the count is unknown; max keeps at least one worker.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    if (argc == 2) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[1], &end, 10);
        // An empty argument parses as 0 and "-1" as a huge unsigned value, so the range test
        // rejects both; the *end test catches trailing text such as "8x".
        if (*end != '\0' || n == 0 || n > 1024) {
            std::fprintf(stderr, "usage: %s [THREADS]  (THREADS in 1..1024)\n", argv[0]);
            return 2;
        }
        threads = static_cast<unsigned>(n);
    } else if (argc > 2) {
        std::fprintf(stderr, "usage: %s [THREADS]\n", argv[0]);
        return 2;
    }
    Counts counts;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&counts] { sweep_slices(counts); });
    // The workers hold a reference to counts, so they must finish before it is read or goes out of
    // scope.
    for (std::thread& t : pool) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("rcp14_sweep: 2^32 inputs, %u threads, %.1f s: mismatches: %llu scalar, %llu avx2, %llu avx2 (path for any input)\n",
                threads, seconds, static_cast<unsigned long long>(counts.scalar.load()),
                static_cast<unsigned long long>(counts.avx2.load()), static_cast<unsigned long long>(counts.avx2_any.load()));
    return counts.scalar == 0 && counts.avx2 == 0 && counts.avx2_any == 0 ? 0 : 1;
}
