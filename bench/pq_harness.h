// Row shapes of the product-quantization benchmarks, shared by pq_bench.cpp and the FAISS peer.
//   pq_row_dot|pq_row_l2/<function>/row256/<d>     one partial-sum row: 256 centroids of d floats
//                                                  (codebook 256 x d, reused), calls independent
//   pq_assemble|pq_cosine/<function>/codes/<m>     one encoded vector of m subspaces per call from a
//                                                  pool of 4096 code arrays, tables of m x 256 floats
#pragma once

#include "harness.h"

namespace ostrel_bench {

constexpr int32_t kClusters = 256;
constexpr size_t kCodePool = 4096;

// F is called as f(codebook, d, query, row) and fills the 256 floats of row.
template <class F>
void run_row(benchmark::State& state, F f, bool needs_avx512) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const auto d = static_cast<int32_t>(state.range(0));
    const Buffer<float> codebook = random_floats(static_cast<size_t>(kClusters * d), 11);
    const Buffer<float> query = random_floats(static_cast<size_t>(d), 12);
    Buffer<float> row = aligned_buffer<float>(kClusters);
    for (auto _ : state) {
        f(codebook.get(), d, query.get(), row.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kClusters);
    state.SetBytesProcessed(state.iterations() * kClusters * d * static_cast<int64_t>(sizeof(float)));
}

inline void row_lengths(benchmark::internal::Benchmark* b) {
    for (int d : {2, 4, 8, 16, 32}) b->Arg(d);
}

inline void subspace_counts(benchmark::internal::Benchmark* b) {
    for (int m : {8, 16, 24, 32, 48, 64, 96, 128, 192}) b->Arg(m);
}

// Random codes, kCodePool arrays of m bytes back to back.
inline Buffer<uint8_t> random_codes(size_t count, uint64_t seed) {
    Buffer<uint8_t> codes = aligned_buffer<uint8_t>(count);
    Random random(seed);
    for (size_t i = 0; i < count; ++i) codes[i] = static_cast<uint8_t>(random.next() >> 56);
    return codes;
}

// F is called as f(table, magnitudes, codes, m) and returns a float; magnitudes is a second table of
// the same shape (used by the cosine rows only). The row's table_sets counter (the tables a call
// reads, 1 or 2) tells bench/report which bound applies.
template <class F>
void run_assemble(benchmark::State& state, F f, bool needs_avx512, int table_sets) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const auto m = static_cast<int32_t>(state.range(0));
    const Buffer<float> table = random_floats(static_cast<size_t>(m * kClusters), 13);
    const Buffer<float> magnitudes = random_floats(static_cast<size_t>(m * kClusters), 14);
    for (int32_t i = 0; i < m * kClusters; ++i) magnitudes[static_cast<size_t>(i)] += 2.0f;  // positive
    const Buffer<uint8_t> codes = random_codes(kCodePool * static_cast<size_t>(m), 15);
    size_t vector = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(table.get(), magnitudes.get(), codes.get() + vector * static_cast<size_t>(m), m));
        vector = (vector + 1) % kCodePool;
    }
    state.SetItemsProcessed(state.iterations() * m);
    state.counters["table_sets"] = table_sets;
}

template <class F>
void register_row(const std::string& family, const std::string& function, F f, bool needs_avx512) {
    benchmark::RegisterBenchmark((family + "/" + function + "/row256").c_str(),
                                 [f, needs_avx512](benchmark::State& s) { run_row(s, f, needs_avx512); })
        ->Apply(row_lengths);
}

template <class F>
void register_assemble(const std::string& family, const std::string& function, F f, bool needs_avx512,
                       int table_sets) {
    benchmark::RegisterBenchmark((family + "/" + function + "/codes").c_str(),
                                 [f, needs_avx512, table_sets](benchmark::State& s) {
                                     run_assemble(s, f, needs_avx512, table_sets);
                                 })
        ->Apply(subspace_counts);
}

}  // namespace ostrel_bench
