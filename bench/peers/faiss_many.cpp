// Peers of the many-per-call rows: FAISS IndexFlatIP / IndexFlatL2 search over a batch of 64 queries
// (nq >= 20 takes FAISS's BLAS path: one sgemm per block, then a k = 10 heap per query), and IndexPQ's
// scan of 100,000 8-bit codes for one query. Same data and shapes as ext_many_bench.cpp; OpenMP and
// BLAS threads set to the row's thread count.
#include <omp.h>

#include <string>
#include <vector>

#include <faiss/IndexFlat.h>
#include <faiss/IndexPQ.h>

#include "ext_many_harness.h"
#include "openblas.h"

namespace ostrel_bench {
namespace {

void set_threads(int threads) {
    omp_set_num_threads(threads);
    if (openblas_set_num_threads) openblas_set_num_threads(threads);
}

template <class Index>
void faiss_batch(benchmark::State& state) {
    const auto d = static_cast<int32_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    Index index(d);
    index.add(kBatchRows, stream_database());
    const Buffer<float> queries = random_floats(static_cast<size_t>(kBatchQueries * d), 23);
    constexpr int64_t kK = 10;
    std::vector<float> distances(kBatchQueries * kK);
    std::vector<faiss::Index::idx_t> labels(kBatchQueries * kK);
    set_threads(threads);
    for (auto _ : state) index.search(kBatchQueries, queries.get(), kK, distances.data(), labels.data());
    set_threads(1);
    state.SetLabel(std::string("OpenBLAS kernel ") + blas_kernel());
    state.SetItemsProcessed(state.iterations() * kBatchQueries * kBatchRows);
    state.counters["queries"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatchQueries), benchmark::Counter::kIsRate);
}

// FAISS IndexPQ (8-bit codes, K = 256) over the same number of random codes: its search for one query
// builds the distance table (small next to the scan) and scans every code into a k = 10 heap.
void faiss_codes(benchmark::State& state) {
    const auto m = static_cast<int32_t>(state.range(0));
    const int32_t d = 4 * m;
    faiss::IndexPQ index(d, static_cast<size_t>(m), 8);
    const Buffer<float> centroids = random_floats(static_cast<size_t>(d) * kClusters, 28);
    index.pq.centroids.assign(centroids.get(), centroids.get() + static_cast<size_t>(d) * kClusters);
    index.is_trained = true;
    const Buffer<uint8_t> code = random_codes(static_cast<size_t>(kCodes * m), 27);
    index.codes.assign(code.get(), code.get() + kCodes * m);
    index.ntotal = kCodes;
    const Buffer<float> query = random_floats(static_cast<size_t>(d), 29);
    float distances[10];
    faiss::Index::idx_t labels[10];
    set_threads(1);
    for (auto _ : state) index.search(1, query.get(), 10, distances, labels);
    state.SetItemsProcessed(state.iterations() * kCodes);
}

bool register_all() {
    benchmark::RegisterBenchmark("ext_many/faiss_IndexFlatIP/batch", faiss_batch<faiss::IndexFlatIP>)
        ->Apply(batch_shapes);
    benchmark::RegisterBenchmark("ext_many/faiss_IndexFlatL2/batch", faiss_batch<faiss::IndexFlatL2>)
        ->Apply(batch_shapes);
    benchmark::RegisterBenchmark("ext_many/faiss_IndexPQ/codes", faiss_codes)->Apply(code_shapes);
    return true;
}

const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
