// Many threads call every exported function at once, on shared read-only inputs and each into its own
// outputs; every result must be bit-identical to the single-threaded run. Built under ThreadSanitizer
// by the tsan preset, which then also reports any data race inside the library.
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ostrel_simd.h"
#include "reference/bulk_families.h"
#include "reference/dense_families.h"
#include "reference/pq_families.h"
#include "support/test_support.h"

namespace {

using ostrel_test::bits;
using ostrel_test::FloatSource;

// One call of one function with fixed arguments; returns the bits of everything it produced.
struct Job {
    std::string name;
    // True when the job runs 512-bit code; all_jobs drops such jobs on a CPU without AVX-512,
    // where they would stop on an illegal instruction.
    bool needs_avx512;
    // Sixteen threads call the same object at the same time, so the closure may write only to its
    // own locals. It holds raw pointers into SharedInputs, which therefore has to outlive the job.
    std::function<std::vector<uint32_t>()> run;
};

// Inputs shared by every thread, never written after construction.
struct SharedInputs {
    static constexpr int32_t kSubspaces = 40;
    std::vector<float> a, b;
    std::vector<uint8_t> code_blocks;                          // 32 codes per subspace
    std::vector<uint16_t> quantized_partials, quantized_magnitudes;  // 256 entries per subspace
    static constexpr int32_t kClusters = 48, kSubvector = 24;
    std::vector<float> codebook;                         // kClusters centroids of kSubvector floats
    std::vector<float> partial_sums, partial_magnitudes;  // kSubspaces rows of kClusters entries
    std::vector<uint8_t> codes;                          // one per subspace
    SharedInputs() {
        FloatSource source(2024, true);
        // The dense jobs start 40 floats in and use offsets from -11 to 13 with lengths up to
        // 1000, so they stay between index 29 and 1052 of the 1100.
        a = source.vector(1100);
        b = source.vector(1100);
        codebook = source.vector(kClusters * kSubvector);
        partial_sums = source.vector(kSubspaces * kClusters);
        FloatSource positive(77);
        for (int32_t i = 0; i < kSubspaces * kClusters; ++i) partial_magnitudes.push_back(std::fabs(positive.next()));
        // A code selects an entry within its subspace's row of 48, so it must stay below
        // kClusters; a larger one would reach into the next row or, for the last subspace, past
        // the table.
        for (int32_t i = 0; i < kSubspaces; ++i) codes.push_back(static_cast<uint8_t>(source.uniform(kClusters)));
        // These codes may take any byte value, because the quantized tables have 256 entries per
        // subspace.
        for (int32_t i = 0; i < 32 * kSubspaces; ++i) code_blocks.push_back(static_cast<uint8_t>(source.uniform(256)));
        for (int32_t i = 0; i < 256 * kSubspaces; ++i) {
            // Entries below 4096 keep a sum over 7 subspaces within 16 bits (7 * 4095 = 28665),
            // while 40 subspaces average about 81900 and pass 65535.
            quantized_partials.push_back(static_cast<uint16_t>(source.uniform(4096)));
            quantized_magnitudes.push_back(static_cast<uint16_t>(source.uniform(65536)));  // saturates
        }
    }
};

// Comparing bits instead of floats lets a NaN match itself and tells -0 from +0, which == on
// floats would not.
std::vector<uint32_t> all_bits(const float* values, size_t n) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(bits(values[i]));
    return out;
}

void add_dense_jobs(std::vector<Job>& jobs, const SharedInputs& in) {
    // Negative offsets reach back from here, so the base pointer needs a margin in front of it.
    const float* a = in.a.data() + 40;
    const float* b = in.b.data() + 40;
    // Offsets per kernel width, negative ones included.
    const struct { int32_t width, a_offset, b_offset; } kernels[] = {{64, 3, -7}, {128, -3, 9}, {256, 1, -2}, {512, 0, 5}};
    for (const ostrel_ref::DenseFamily* f : ostrel_ref::kDenseFamilies) {
        jobs.push_back({f->kernel_name(64), false, [=] { return std::vector<uint32_t>{bits(f->k64(a, 3, b, -7))}; }});
        for (int32_t length : {5, 37, 300, 1000}) {
            const std::string l = " length " + std::to_string(length);
            for (const auto& k : kernels) {
                if (k.width == 64) continue;  // length 2 only, above
                jobs.push_back({f->kernel_name(k.width) + l, k.width == 512, [=] {
                                    // Capturing by value copies the struct that k refers to, so
                                    // the job stays valid after the local kernels array is gone.
                                    return std::vector<uint32_t>{bits(f->call(k.width, a, k.a_offset, b, k.b_offset, length))};
                                }});
            }
            jobs.push_back({std::string(f->function) + " dispatch 256" + l, false,
                            [=] { return std::vector<uint32_t>{bits(f->dispatch(256, a, 7, b, 0, length))}; }});
            // Of the four lengths only 5 is below 16, so it is the one 512-bit request that also
            // runs on CPUs without AVX-512.
            jobs.push_back({std::string(f->function) + " dispatch 512" + l, length >= 16,
                            [=] { return std::vector<uint32_t>{bits(f->dispatch(512, a, -11, b, 13, length))}; }});
        }
    }
}

void add_pq_jobs(std::vector<Job>& jobs, const SharedInputs& in) {
    constexpr int32_t kClusters = SharedInputs::kClusters, kSubspace = 3;
    const float* codebook = in.codebook.data();
    const float* query = in.a.data();
    for (const ostrel_ref::PartialSumsBuilder& builder : ostrel_ref::kPartialSumsBuilders) {
        // The closure keeps this pointer to the table's row; capturing the reference by value
        // would copy the whole builder into each job.
        const ostrel_ref::PartialSumsBuilder* b = &builder;
        // The four kernels the dispatcher picks; kClusters centroids of `length` floats fit in the codebook.
        for (int32_t length : {2, 5, 12, SharedInputs::kSubvector}) {
            jobs.push_back({std::string(b->function) + " subvector " + std::to_string(length), true, [=] {
                                // Outputs are created anew on each run, so concurrent runs share
                                // none. The table has room for subspaces 0 to 3 (4 * 48 = 192
                                // entries) and all of it is compared, the zeros in rows the call
                                // leaves alone included.
                                std::vector<float> table((kSubspace + 1) * kClusters), best(kSubspace + 1);
                                b->call(codebook, kSubspace, length, kClusters, query, 17, table.data(), best.data());
                                std::vector<uint32_t> out = all_bits(table.data(), table.size());
                                // A kNone builder has no best value to report, so its result is
                                // the table alone.
                                if (b->kind != ostrel_ref::Best::kNone) out.push_back(bits(best[kSubspace]));
                                return out;
                            }});
        }
    }
    for (const ostrel_ref::AssemblyFunction* f : ostrel_ref::kAssemblyFunctions) {
        // Counts around the 16 floats of a 512-bit vector: none, less than one vector, exactly
        // one, two plus one, and two plus eight. None may exceed kSubspaces, the number of codes
        // and table rows available.
        for (int32_t n : {0, 9, 16, 33, SharedInputs::kSubspaces}) {
            const ostrel_ref::AssemblyFunction::Args args{in.partial_sums.data(), in.partial_magnitudes.data(), 3.5f,
                                                          kClusters, in.codes.data(), 0, n};
            jobs.push_back({std::string(f->function) + " subspaces " + std::to_string(n), true,
                            [=] { return std::vector<uint32_t>{bits(f->call(args))}; }});
        }
    }
}

void add_bulk_jobs(std::vector<Job>& jobs, const SharedInputs& in) {
    const uint8_t* codes = in.code_blocks.data();
    const uint16_t* partials = in.quantized_partials.data();
    const uint16_t* magnitudes = in.quantized_magnitudes.data();
    const ostrel_ref::Dequantization dequantizations[] = {{0.01f, -3.0f, 0.125f, 1.0f, 2.5f},
                                                          {0.25f, 0.5f, 0.5f, 0.25f, 1.5f}};
    for (const ostrel_ref::BulkScorer* scorer : ostrel_ref::kBulkScorers) {
        for (int32_t n : {0, 1, 7, SharedInputs::kSubspaces}) {
            for (size_t q = 0; q < std::size(dequantizations); ++q) {
                // A copy, because the closure outlives the local dequantizations array.
                const ostrel_ref::Dequantization d = dequantizations[q];
                jobs.push_back({std::string(scorer->function) + " subspaces " + std::to_string(n) + " parameters " +
                                    std::to_string(q),
                                true, [=] {
                                    // Left uninitialized, so the scorer must write all 32 scores
                                    // even for 0 subspaces; all_bits would otherwise read
                                    // indeterminate values.
                                    float scores[32];
                                    scorer->call(codes, n, partials, magnitudes, scores, d);
                                    return all_bits(scores, 32);
                                }});
            }
        }
    }
}

void add_setup_jobs(std::vector<Job>& jobs) {
    jobs.push_back({"check_compatibility", false, [] { return std::vector<uint32_t>{check_compatibility() ? 1u : 0u}; }});
    // Stores the bytes that the load already stored: no reader can observe a change.
    jobs.push_back({"initialize_constants", false, [] {
                        initialize_constants();
                        // The empty result matches on every run; the effect on the vectors is
                        // checked by the test's comparison of their bytes before and after.
                        return std::vector<uint32_t>{};
                    }});
}

// The returned jobs point into `in`, so the caller must keep it alive for as long as it runs them.
std::vector<Job> all_jobs(const SharedInputs& in, bool avx512) {
    std::vector<Job> jobs;
    add_setup_jobs(jobs);
    add_dense_jobs(jobs, in);
    add_pq_jobs(jobs, in);
    add_bulk_jobs(jobs, in);
    std::vector<Job> runnable;
    for (Job& j : jobs)
        if (avx512 || !j.needs_avx512) runnable.push_back(std::move(j));
    return runnable;
}

// Joins the four 64-byte vectors into one 256-byte snapshot, so a single comparison covers them
// all.
std::vector<unsigned char> constant_vector_bytes() {
    std::vector<unsigned char> v(256);
    std::memcpy(v.data(), initialIndexRegister, 64);
    std::memcpy(v.data() + 64, indexIncrement, 64);
    std::memcpy(v.data() + 128, maskSeventhBit, 64);
    std::memcpy(v.data() + 192, maskEighthBit, 64);
    return v;
}

TEST(Concurrency, EveryFunctionAtOnceMatchesSingleThreadedRun) {
    const bool avx512 = ostrel_test::cpu_has_avx512();
    const SharedInputs inputs;
    const std::vector<Job> jobs = all_jobs(inputs, avx512);
    // Taken before the first job runs, since the single-threaded pass already calls
    // initialize_constants.
    const std::vector<unsigned char> vectors_before = constant_vector_bytes();

    std::vector<std::vector<uint32_t>> want;
    // The expected bits are complete before any thread starts, so the threads only read `want` and
    // need no lock for it.
    for (const Job& j : jobs) want.push_back(j.run());

    // Every thread runs every job, starting at a different one, so that at any moment different
    // functions and the same function run side by side. All threads start together.
    constexpr int kThreads = 16, kRounds = 12;
    std::atomic<int> ready{0};
    // One list per thread, sized up front: each thread appends only to its own, so no lock is
    // needed that might hide a race in the library or serialize the calls.
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread counts itself in and then waits for the count to reach 16; yielding
            // while it waits lets the remaining threads get started on a machine with fewer cores.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                for (size_t k = 0; k < jobs.size(); ++k) {
                    // Thread 2 in round 3 starts at job 2 * 7 + 3 = 17 and wraps around at the
                    // end. The modulo needs a non-empty list, which the two setup jobs guarantee
                    // on any CPU.
                    const size_t j = (k + static_cast<size_t>(t) * 7 + static_cast<size_t>(round)) % jobs.size();
                    if (jobs[j].run() != want[j]) failures[t].push_back(jobs[j].name + ", round " + std::to_string(round));
                }
            }
        });
    }
    // The failure lists may be read only after the joins, which make each thread's writes visible
    // here.
    for (std::thread& th : threads) th.join();

    for (int t = 0; t < kThreads; ++t)
        for (const std::string& f : failures[t]) ADD_FAILURE() << "thread " << t << ": " << f << " differs from the single-threaded bits";
    EXPECT_EQ(vectors_before, constant_vector_bytes()) << "the constant vectors changed";
    // Skipping comes last, so the jobs that need no AVX-512 have already run and their mismatches
    // are already reported.
    if (!avx512) GTEST_SKIP() << "CPU lacks AVX-512 F/DQ/CD/BW/VL: only the functions of up to 256 bits ran concurrently";
}

}  // namespace
