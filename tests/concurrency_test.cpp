// Many threads call every exported function at once, on shared read-only inputs and each into its own
// outputs; every result must be bit-identical to the single-threaded run. Built under ThreadSanitizer
// by the tsan preset, which then also reports any data race inside the library.
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel_simd.h"
#include "support/test_support.h"

namespace {

using ostrel_test::bits;
using ostrel_test::FloatSource;

// One call of one function with fixed arguments; returns the bits of everything it produced.
struct Job {
    std::string name;
    bool needs_avx512;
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
        a = source.vector(1100);
        b = source.vector(1100);
        codebook = source.vector(kClusters * kSubvector);
        partial_sums = source.vector(kSubspaces * kClusters);
        FloatSource positive(77);
        for (int32_t i = 0; i < kSubspaces * kClusters; ++i) partial_magnitudes.push_back(std::fabs(positive.next()));
        for (int32_t i = 0; i < kSubspaces; ++i) codes.push_back(static_cast<uint8_t>(source.uniform(kClusters)));
        for (int32_t i = 0; i < 32 * kSubspaces; ++i) code_blocks.push_back(static_cast<uint8_t>(source.uniform(256)));
        for (int32_t i = 0; i < 256 * kSubspaces; ++i) {
            quantized_partials.push_back(static_cast<uint16_t>(source.uniform(4096)));
            quantized_magnitudes.push_back(static_cast<uint16_t>(source.uniform(65536)));  // saturates
        }
    }
};

std::vector<uint32_t> all_bits(const float* values, size_t n) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(bits(values[i]));
    return out;
}

void add_dense_jobs(std::vector<Job>& jobs, const SharedInputs& in) {
    using Chunked = float (*)(const float*, int32_t, const float*, int32_t, int32_t);
    using Pair = float (*)(const float*, int32_t, const float*, int32_t);
    using Dispatch = float (*)(int32_t, const float*, int32_t, const float*, int32_t, int32_t);
    const float* a = in.a.data() + 40;
    const float* b = in.b.data() + 40;
    const struct { const char* name; Pair k64; Chunked k128, k256, k512; Dispatch dispatch; } families[] = {
        {"dot", dot_product_f32_64, dot_product_f32_128, dot_product_f32_256, dot_product_f32_512, dot_product_f32},
        {"l2sq", euclidean_f32_64, euclidean_f32_128, euclidean_f32_256, euclidean_f32_512, euclidean_f32},
    };
    for (const auto& f : families) {
        const std::string n = f.name;
        jobs.push_back({n + "_64", false, [=] { return std::vector<uint32_t>{bits(f.k64(a, 3, b, -7))}; }});
        for (int32_t length : {5, 37, 300, 1000}) {
            const std::string l = " length " + std::to_string(length);
            jobs.push_back({n + "_128" + l, false, [=] { return std::vector<uint32_t>{bits(f.k128(a, -3, b, 9, length))}; }});
            jobs.push_back({n + "_256" + l, false, [=] { return std::vector<uint32_t>{bits(f.k256(a, 1, b, -2, length))}; }});
            jobs.push_back({n + "_512" + l, true, [=] { return std::vector<uint32_t>{bits(f.k512(a, 0, b, 5, length))}; }});
            jobs.push_back({n + " dispatch 256" + l, false,
                            [=] { return std::vector<uint32_t>{bits(f.dispatch(256, a, 7, b, 0, length))}; }});
            jobs.push_back({n + " dispatch 512" + l, length >= 16,
                            [=] { return std::vector<uint32_t>{bits(f.dispatch(512, a, -11, b, 13, length))}; }});
        }
    }
}

void add_pq_jobs(std::vector<Job>& jobs, const SharedInputs& in) {
    using Builder = void (*)(const float*, int32_t, int32_t, int32_t, const float*, int32_t, float*);
    using BestBuilder = void (*)(const float*, int32_t, int32_t, int32_t, const float*, int32_t, float*, float*);
    constexpr int32_t kClusters = SharedInputs::kClusters, kSubspace = 3;
    const float* codebook = in.codebook.data();
    const float* query = in.a.data();
    const struct { const char* name; Builder row; BestBuilder best; } builders[] = {
        {"dot", calculate_partial_sums_dot_f32_512, calculate_partial_sums_best_dot_f32_512},
        {"euclidean", calculate_partial_sums_euclidean_f32_512, calculate_partial_sums_best_euclidean_f32_512},
    };
    for (const auto& b : builders) {
        // The four kernels the dispatcher picks; kClusters centroids of `length` floats fit in the codebook.
        for (int32_t length : {2, 5, 12, SharedInputs::kSubvector}) {
            const std::string l = " subvector " + std::to_string(length);
            jobs.push_back({std::string("partial sums ") + b.name + l, true, [=] {
                                std::vector<float> table((kSubspace + 1) * kClusters);
                                b.row(codebook, kSubspace, length, kClusters, query, 17, table.data());
                                return all_bits(table.data(), table.size());
                            }});
            jobs.push_back({std::string("partial sums best ") + b.name + l, true, [=] {
                                std::vector<float> table((kSubspace + 1) * kClusters), best(kSubspace + 1);
                                b.best(codebook, kSubspace, length, kClusters, query, 17, table.data(), best.data());
                                std::vector<uint32_t> out = all_bits(table.data(), table.size());
                                out.push_back(bits(best[kSubspace]));
                                return out;
                            }});
        }
    }
    const float* sums = in.partial_sums.data();
    const float* magnitudes = in.partial_magnitudes.data();
    const uint8_t* codes = in.codes.data();
    for (int32_t n : {0, 9, 16, 33, SharedInputs::kSubspaces}) {
        const std::string l = " subspaces " + std::to_string(n);
        jobs.push_back({"assemble" + l, true, [=] {
                            return std::vector<uint32_t>{bits(assemble_and_sum_f32_512(sums, kClusters, codes, 0, n))};
                        }});
        jobs.push_back({"decoded cosine" + l, true, [=] {
                            return std::vector<uint32_t>{bits(pq_decoded_cosine_similarity_f32_512(
                                codes, 0, n, kClusters, sums, magnitudes, 3.5f))};
                        }});
    }
}

void add_bulk_jobs(std::vector<Job>& jobs, const SharedInputs& in) {
    const uint8_t* codes = in.code_blocks.data();
    const uint16_t* partials = in.quantized_partials.data();
    const uint16_t* magnitudes = in.quantized_magnitudes.data();
    for (int32_t n : {0, 1, 7, SharedInputs::kSubspaces}) {
        const std::string l = " subspaces " + std::to_string(n);
        jobs.push_back({"bulk dot" + l, true, [=] {
                            float scores[32];
                            bulk_quantized_shuffle_dot_f32_512(codes, n, partials, scores, 0.01f, -3.0f);
                            return all_bits(scores, 32);
                        }});
        jobs.push_back({"bulk euclidean" + l, true, [=] {
                            float scores[32];
                            bulk_quantized_shuffle_euclidean_f32_512(codes, n, partials, scores, 0.25f, 0.5f);
                            return all_bits(scores, 32);
                        }});
        jobs.push_back({"bulk cosine" + l, true, [=] {
                            float scores[32];
                            bulk_quantized_shuffle_cosine_f32_512(codes, n, partials, magnitudes, scores, 0.01f, -3.0f,
                                                                  0.125f, 1.0f, 2.5f);
                            return all_bits(scores, 32);
                        }});
    }
}

void add_setup_jobs(std::vector<Job>& jobs) {
    jobs.push_back({"check_compatibility", false, [] { return std::vector<uint32_t>{check_compatibility() ? 1u : 0u}; }});
    // Stores the bytes that the load already stored: no reader can observe a change.
    jobs.push_back({"initialize_constants", false, [] {
                        initialize_constants();
                        return std::vector<uint32_t>{};
                    }});
}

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
    const std::vector<unsigned char> vectors_before = constant_vector_bytes();

    std::vector<std::vector<uint32_t>> want;
    for (const Job& j : jobs) want.push_back(j.run());

    // Every thread runs every job, starting at a different one, so that at any moment different
    // functions and the same function run side by side. All threads start together.
    constexpr int kThreads = 16, kRounds = 12;
    std::atomic<int> ready{0};
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                for (size_t k = 0; k < jobs.size(); ++k) {
                    const size_t j = (k + static_cast<size_t>(t) * 7 + static_cast<size_t>(round)) % jobs.size();
                    if (jobs[j].run() != want[j]) failures[t].push_back(jobs[j].name + ", round " + std::to_string(round));
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();

    for (int t = 0; t < kThreads; ++t)
        for (const std::string& f : failures[t]) ADD_FAILURE() << "thread " << t << ": " << f << " differs from the single-threaded bits";
    EXPECT_EQ(vectors_before, constant_vector_bytes()) << "the constant vectors changed";
    if (!avx512) GTEST_SKIP() << "CPU lacks AVX-512 F/DQ/CD/BW/VL: only the functions of up to 256 bits ran concurrently";
}

}  // namespace
