// Many scores per call (the ext library's _many / _ids / _table functions) against the per-call loop,
// the machine's limits and FAISS, all in one run. Paths are called directly (avx512 and avx2 rows side
// by side), so both paths' ratios come from the same run.
// Row names: "ext_many/<function>/<path>/<shape>/<args>" and "ext_many/<peer>/<shape>/<args>":
//   one_query/<d>/<rows>   one query x rows of d floats, the rows reused (L1 at 16 KB, L2 at 512 KB)
//                          or streaming through the 614 MB database (rows = 0: all of it)
//   batch/<d>/<threads>    64 queries x 100,000 rows of the database (out of cache), rows split across
//                          threads; the FAISS rows run IndexFlatIP / IndexFlatL2 search (k = 10) on the
//                          same data with the same thread count (OpenMP and BLAS threads set to it)
//   ids/<count>            one query x `count` random rows of the database (d = 768), fresh ids per call
//   codes/<m>              100,000 code arrays of m subspaces (K = 256), FAISS IndexPQ's scan on the same
//   table/<length>         a 96 x 256 partial-sum table
//   blocks/<m>             1,000 code blocks of 32 neighbours: the exported _many call (load-time path),
//                          one core call per block, one avx2-path call per block
// Items are scores (codes, entries), so items/s of two rows compare directly; bench/report divides.
#include <thread>
#include <vector>

#include "ext/dispatch/path_table.h"
#include "ostrel_simd_ext.h"
#include "ext_many_harness.h"

namespace ostrel_bench {
namespace {

using ManyFn = decltype(&ostrel_dot_product_f32_many);
using IdsFn = decltype(&ostrel_dot_product_f32_ids);
using AssembleManyFn = decltype(&ostrel_assemble_and_sum_f32_512_many);
using TableFn = decltype(&ostrel_partial_sums_dot_table_f32_512);

// The paths the rows run on, each through its own table.
struct Path {
    const char* name;
    bool needs_avx512;
    const ostrel_simd::ext::PathTable* table;
};
const Path kPaths[] = {{"avx512", true, &ostrel_simd::ext::kAvx512Table},
                       {"avx2", false, &ostrel_simd::ext::kAvx2Table}};

// Rows of the one-query shapes: `rows` rows reused, or the whole database viewed as rows of d floats.
int64_t one_query_rows(int32_t d, int64_t rows) {
    return rows > 0 ? rows : static_cast<int64_t>(kStreamBytes / sizeof(float)) / d;
}

const float* one_query_data(int64_t rows, int32_t d, Buffer<float>& own) {
    if (rows == 0) return stream_database();
    own = random_floats(static_cast<size_t>(rows * d), 21);
    return own.get();
}

// The many call over every row, or the per-call loop over the core dispatcher (independent calls).
void one_query(benchmark::State& state, ManyFn many, bool needs_avx512, bool per_call_dot) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const auto d = static_cast<int32_t>(state.range(0));
    Buffer<float> own;
    const float* rows = one_query_data(state.range(1), d, own);
    const int64_t n = one_query_rows(d, state.range(1));
    const Buffer<float> query = random_floats(static_cast<size_t>(d), 22);
    Buffer<float> out = aligned_buffer<float>(static_cast<size_t>(n));
    for (auto _ : state) {
        if (many != nullptr) {
            many(kWidth, query.get(), 0, 1, rows, d, n, d, out.get(), n);
        } else {
            for (int64_t j = 0; j < n; ++j)
                out[static_cast<size_t>(j)] = per_call_dot ? dot_product_f32(kWidth, query.get(), 0, rows + j * d, 0, d)
                                                           : euclidean_f32(kWidth, query.get(), 0, rows + j * d, 0, d);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * n * d * static_cast<int64_t>(sizeof(float)));
}

void one_query_shapes(benchmark::internal::Benchmark* b) {
    for (int d : {128, 768, 1536}) {
        b->Args({d, 16 * 1024 / (4 * d)});   // L1
        b->Args({d, 512 * 1024 / (4 * d)});  // L2
        b->Args({d, 0});                     // the database
    }
}

// Rows [begin, end) of the batch on one thread; out is row-major 64 x kBatchRows.
void batch_part(ManyFn many, const float* queries, const float* rows, int32_t d, int64_t begin, int64_t end,
                float* out) {
    many(kWidth, queries, d, kBatchQueries, rows + begin * d, d, end - begin, d, out + begin, kBatchRows);
}

void batch(benchmark::State& state, ManyFn many, bool needs_avx512) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const auto d = static_cast<int32_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    const float* rows = stream_database();
    const Buffer<float> queries = random_floats(static_cast<size_t>(kBatchQueries * d), 23);
    Buffer<float> out = aligned_buffer<float>(static_cast<size_t>(kBatchQueries * kBatchRows));
    for (auto _ : state) {
        if (threads == 1) {
            batch_part(many, queries.get(), rows, d, 0, kBatchRows, out.get());
        } else {
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back(batch_part, many, queries.get(), rows, d, kBatchRows * t / threads,
                                  kBatchRows * (t + 1) / threads, out.get());
            for (std::thread& thread : pool) thread.join();
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBatchQueries * kBatchRows);
    state.counters["queries"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatchQueries), benchmark::Counter::kIsRate);
    // One 16-lane FMA per 16 elements of each score: what the FMA throughput limit row divides.
    state.counters["fma512"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBatchQueries * kBatchRows * (d / 16)), benchmark::Counter::kIsRate);
}

// Fresh random ids for every call, from a pool of id lists over the whole database (d = 768).
constexpr size_t kIdPool = 256;

void ids(benchmark::State& state, IdsFn many, bool needs_avx512) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const int64_t count = state.range(0);
    const float* rows = stream_database();
    const Buffer<float> query = random_floats(kStreamDim, 24);
    std::vector<int64_t> id_pool(kIdPool * static_cast<size_t>(count));
    Random random(25);
    for (int64_t& id : id_pool) id = static_cast<int64_t>(random.next() % kStreamVectors);
    Buffer<float> out = aligned_buffer<float>(static_cast<size_t>(count));
    size_t list = 0;
    for (auto _ : state) {
        const int64_t* id = id_pool.data() + list * static_cast<size_t>(count);
        if (many != nullptr) {
            many(kWidth, query.get(), rows, kStreamDim, id, count, kStreamDim, out.get());
        } else {
            for (int64_t k = 0; k < count; ++k)
                out[static_cast<size_t>(k)] =
                    dot_product_f32(kWidth, query.get(), 0, rows + id[k] * kStreamDim, 0, kStreamDim);
        }
        benchmark::ClobberMemory();
        list = (list + 1) % kIdPool;
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// ---- Code assembly over 100,000 codes -----------------------------------------------------------
void codes(benchmark::State& state, AssembleManyFn many, bool needs_avx512) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const auto m = static_cast<int32_t>(state.range(0));
    const Buffer<float> table = random_floats(static_cast<size_t>(m * kClusters), 26);
    const Buffer<uint8_t> code = random_codes(static_cast<size_t>(kCodes * m), 27);
    Buffer<float> out = aligned_buffer<float>(static_cast<size_t>(kCodes));
    for (auto _ : state) {
        if (many != nullptr) {
            many(table.get(), kClusters, code.get(), m, kCodes, m, out.get());
        } else {
            for (int64_t k = 0; k < kCodes; ++k)
                out[static_cast<size_t>(k)] =
                    assemble_and_sum_f32_512(table.get(), kClusters, code.get(), static_cast<int32_t>(k * m), m);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCodes);
}

// ---- Whole partial-sum tables: 96 subspaces x 256 centroids ---------------------------------------
constexpr int32_t kTableSubspaces = 96;

void table(benchmark::State& state, TableFn many, bool needs_avx512) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const auto length = static_cast<int32_t>(state.range(0));
    const Buffer<float> codebook = random_floats(static_cast<size_t>(kTableSubspaces * kClusters * length), 30);
    std::vector<const float*> codebooks;
    for (int32_t m = 0; m < kTableSubspaces; ++m) codebooks.push_back(codebook.get() + m * kClusters * length);
    const Buffer<float> query = random_floats(static_cast<size_t>(kTableSubspaces * length), 31);
    Buffer<float> out = aligned_buffer<float>(static_cast<size_t>(kTableSubspaces * kClusters));
    for (auto _ : state) {
        if (many != nullptr) {
            many(codebooks.data(), kTableSubspaces, length, kClusters, query.get(), out.get(), nullptr);
        } else {
            for (int32_t m = 0; m < kTableSubspaces; ++m)
                calculate_partial_sums_dot_f32_512(codebooks[static_cast<size_t>(m)], m, length, kClusters, query.get(),
                                                   m * length, out.get());
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kTableSubspaces * kClusters);
}

void table_shapes(benchmark::internal::Benchmark* b) {
    for (int length : {2, 4, 8, 32}) b->Arg(length);
}

// ---- Bulk scoring of 1,000 code blocks --------------------------------------------------------------
// The exported _many call (the load-time path) against one core call per block, and on the avx2 path
// the path's own scorer per block: the _many function is that loop, so this is its floor.
constexpr int64_t kBlocks = 1000;

enum class BulkLoop { kMany, kCorePerBlock, kAvx2PerBlock };

void blocks(benchmark::State& state, BulkLoop loop) {
    if (loop != BulkLoop::kAvx2PerBlock && skip_without_avx512(state)) return;
    const auto m = static_cast<int32_t>(state.range(0));
    Random random(32);
    Buffer<uint16_t> partials = aligned_buffer<uint16_t>(static_cast<size_t>(m * kClusters));
    for (int32_t i = 0; i < m * kClusters; ++i)
        partials[static_cast<size_t>(i)] = static_cast<uint16_t>(random.next() >> 54);
    const int64_t stride = 32 * m;
    const Buffer<uint8_t> code = random_codes(static_cast<size_t>(kBlocks * stride), 33);
    Buffer<float> out = aligned_buffer<float>(static_cast<size_t>(32 * kBlocks));
    const auto avx2 = ostrel_simd::ext::kAvx2Table.bulk_quantized_shuffle_dot_f32_512;
    for (auto _ : state) {
        if (loop == BulkLoop::kMany) {
            ostrel_bulk_quantized_shuffle_dot_f32_512_many(code.get(), stride, kBlocks, m, partials.get(), out.get(),
                                                           0x1p-10f, -0.25f);
        } else {
            for (int64_t b = 0; b < kBlocks; ++b) {
                float* scores = out.get() + 32 * b;
                if (loop == BulkLoop::kCorePerBlock)
                    bulk_quantized_shuffle_dot_f32_512(code.get() + b * stride, m, partials.get(), scores, 0x1p-10f,
                                                       -0.25f);
                else
                    avx2(code.get() + b * stride, m, partials.get(), scores, 0x1p-10f, -0.25f);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 32 * kBlocks);
}

void block_shapes(benchmark::internal::Benchmark* b) {
    for (int m : {16, 32, 64, 96}) b->Arg(m);
}

bool register_all() {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("ext_many/dot_product_f32/per_call/one_query", [](benchmark::State& s) {
        one_query(s, nullptr, true, true);
    })->Apply(one_query_shapes);
    RegisterBenchmark("ext_many/euclidean_f32/per_call/one_query", [](benchmark::State& s) {
        one_query(s, nullptr, true, false);
    })->Apply(one_query_shapes);
    RegisterBenchmark("ext_many/dot_product_f32_ids/per_call/ids", [](benchmark::State& s) { ids(s, nullptr, true); })
        ->Arg(100)
        ->Arg(1000);
    RegisterBenchmark("ext_many/assemble_and_sum_f32_512/per_call/codes", [](benchmark::State& s) {
        codes(s, nullptr, true);
    })->Apply(code_shapes);
    RegisterBenchmark("ext_many/calculate_partial_sums_dot_f32_512/per_call/table", [](benchmark::State& s) {
        table(s, nullptr, true);
    })->Apply(table_shapes);
    RegisterBenchmark("ext_many/bulk_quantized_shuffle_dot_f32_512_many/loaded_path/blocks", [](benchmark::State& s) {
        blocks(s, BulkLoop::kMany);
    })->Apply(block_shapes);
    RegisterBenchmark("ext_many/bulk_quantized_shuffle_dot_f32_512/per_call/blocks", [](benchmark::State& s) {
        blocks(s, BulkLoop::kCorePerBlock);
    })->Apply(block_shapes);
    RegisterBenchmark("ext_many/bulk_quantized_shuffle_dot_f32_512/avx2_per_block/blocks", [](benchmark::State& s) {
        blocks(s, BulkLoop::kAvx2PerBlock);
    })->Apply(block_shapes);
    for (const Path& p : kPaths) {
        const std::string path = p.name;
        RegisterBenchmark(("ext_many/dot_product_f32_many/" + path + "/one_query").c_str(), [p](benchmark::State& s) {
            one_query(s, p.table->dot_product_f32_many, p.needs_avx512, true);
        })->Apply(one_query_shapes);
        RegisterBenchmark(("ext_many/euclidean_f32_many/" + path + "/one_query").c_str(), [p](benchmark::State& s) {
            one_query(s, p.table->euclidean_f32_many, p.needs_avx512, false);
        })->Apply(one_query_shapes);
        RegisterBenchmark(("ext_many/dot_product_f32_many/" + path + "/batch").c_str(), [p](benchmark::State& s) {
            batch(s, p.table->dot_product_f32_many, p.needs_avx512);
        })->Apply(batch_shapes);
        RegisterBenchmark(("ext_many/euclidean_f32_many/" + path + "/batch").c_str(), [p](benchmark::State& s) {
            batch(s, p.table->euclidean_f32_many, p.needs_avx512);
        })->Apply(batch_shapes);
        RegisterBenchmark(("ext_many/dot_product_f32_ids/" + path + "/ids").c_str(),
                          [p](benchmark::State& s) { ids(s, p.table->dot_product_f32_ids, p.needs_avx512); })
            ->Arg(100)
            ->Arg(1000);
        RegisterBenchmark(
            ("ext_many/assemble_and_sum_f32_512_many/" + path + "/codes").c_str(),
            [p](benchmark::State& s) { codes(s, p.table->assemble_and_sum_f32_512_many, p.needs_avx512); })
            ->Apply(code_shapes);
        RegisterBenchmark(
            ("ext_many/partial_sums_dot_table_f32_512/" + path + "/table").c_str(),
            [p](benchmark::State& s) { table(s, p.table->partial_sums_dot_table_f32_512, p.needs_avx512); })
            ->Apply(table_shapes);
    }
    return true;
}

const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
