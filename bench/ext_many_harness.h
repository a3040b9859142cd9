// Shapes shared by the many-per-call rows (ext_many_bench.cpp) and their FAISS peers (peers/faiss_many.cpp).
#pragma once

#include "harness.h"
#include "pq_harness.h"

namespace ostrel_bench {

constexpr int32_t kWidth = 512;
constexpr int64_t kBatchQueries = 64;
constexpr int64_t kBatchRows = 100000;

// 64 queries x 100,000 rows of the streaming database; dims 128, 768, 784 (Fashion-MNIST) and 1536;
// 1 and 8 threads.
inline void batch_shapes(benchmark::internal::Benchmark* b) {
    for (int d : {128, 768, 784, 1536})
        for (int threads : {1, 8}) b->Args({d, threads});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Code assembly over 100,000 code arrays.
constexpr int64_t kCodes = 100000;

inline void code_shapes(benchmark::internal::Benchmark* b) {
    for (int m : {16, 32, 64, 96, 196}) b->Arg(m);
}

}  // namespace ostrel_bench
