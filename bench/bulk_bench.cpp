// 32-neighbour bulk scoring for 8 to 192 subspaces, against the straightforward scalar loop over the
// 32 neighbours with the same u16 saturating sums and the same final transform. Bounds (bench/report):
// 8 x limits/l1_load/512 (the table loads) and 4 x limits/vpermt2w/512 (the permutes) per subspace.
//   bulk_dot|bulk_l2|bulk_cosine/<function>/block32/<m>: tables m x 256 u16 (reused), code blocks from
//   a pool of 64 sets of m blocks, calls independent
#include <cmath>

#include "pq_harness.h"
#include "reference/bulk_families.h"

namespace ostrel_bench {
namespace {

constexpr size_t kBlockPool = 64;
constexpr float kDelta = 0x1p-10f;
constexpr float kBase = -0.25f;

inline uint16_t add_saturating_u16(uint16_t a, uint16_t b) {
    const uint32_t sum = uint32_t{a} + uint32_t{b};
    return static_cast<uint16_t>(sum > 0xffffu ? 0xffffu : sum);
}

// The plain loop a host would write: neighbour by neighbour, subspace by subspace.
template <int kKind>  // 0 dot, 1 squared distance, 2 cosine
__attribute__((noinline)) void scalar_block32(const uint8_t* blocks, int32_t m, const uint16_t* partials,
                                              const uint16_t* magnitudes, float* scores) {
    for (int32_t j = 0; j < 32; ++j) {
        uint16_t s = 0;
        uint16_t q = 0;
        for (int32_t i = 0; i < m; ++i) {
            const uint8_t code = blocks[i * 32 + j];
            s = add_saturating_u16(s, partials[i * 256 + code]);
            if (kKind == 2) q = add_saturating_u16(q, magnitudes[i * 256 + code]);
        }
        const float v = std::fmaf(static_cast<float>(s), kDelta, kBase);
        if (kKind == 0) scores[j] = (v + 1.0f) * 0.5f;
        if (kKind == 1) scores[j] = 1.0f / (v + 1.0f);
        if (kKind == 2) {
            const float w = std::fmaf(static_cast<float>(q), kDelta, 1.0f);
            scores[j] = (v / std::sqrt(1.5f * w) + 1.0f) * 0.5f;
        }
    }
}

// F is called as f(blocks, m, partials, magnitudes, scores); table_sets (1 or 2) is reported as a
// counter for bench/report's bounds.
template <class F>
void run_block32(benchmark::State& state, F f, bool needs_avx512, int table_sets) {
    if (needs_avx512 && skip_without_avx512(state)) return;
    const auto m = static_cast<int32_t>(state.range(0));
    const size_t table_entries = static_cast<size_t>(m) * 256;
    Buffer<uint16_t> partials = aligned_buffer<uint16_t>(table_entries);
    Buffer<uint16_t> magnitudes = aligned_buffer<uint16_t>(table_entries);
    Random random(21);
    for (size_t i = 0; i < table_entries; ++i) {
        partials[i] = static_cast<uint16_t>(random.next() >> 56);  // 0..255: no lane saturates
        magnitudes[i] = static_cast<uint16_t>(random.next() >> 56);
    }
    const size_t block_bytes = static_cast<size_t>(m) * 32;
    const Buffer<uint8_t> blocks = random_codes(kBlockPool * block_bytes, 22);
    Buffer<float> scores = aligned_buffer<float>(32);
    size_t set = 0;
    for (auto _ : state) {
        f(blocks.get() + set * block_bytes, m, partials.get(), magnitudes.get(), scores.get());
        benchmark::ClobberMemory();
        set = (set + 1) % kBlockPool;
    }
    state.SetItemsProcessed(state.iterations() * m);  // subspaces
    state.counters["table_sets"] = table_sets;
}

template <class F>
void register_block32(const std::string& family, const std::string& function, F f, bool needs_avx512,
                      int table_sets) {
    benchmark::RegisterBenchmark((family + "/" + function + "/block32").c_str(),
                                 [f, needs_avx512, table_sets](benchmark::State& s) {
                                     run_block32(s, f, needs_avx512, table_sets);
                                 })
        ->Apply(subspace_counts);
}

bool register_all() {
    const ostrel_ref::Dequantization d{kDelta, kBase, kDelta, 1.0f, 1.5f};
    for (const ostrel_ref::BulkScorer* scorer : ostrel_ref::kBulkScorers) {
        const ostrel_ref::BulkScorer::Fn call = scorer->call;
        register_block32(std::string("bulk_") + scorer->short_name, scorer->function,
                         [call, d](const uint8_t* b, int32_t m, const uint16_t* p, const uint16_t* q, float* s) {
                             call(b, m, p, q, s, d);
                         },
                         true, scorer->tables);
    }
    register_block32("bulk_dot", "scalar_plain", scalar_block32<0>, false, 1);
    register_block32("bulk_l2", "scalar_plain", scalar_block32<1>, false, 1);
    register_block32("bulk_cosine", "scalar_plain", scalar_block32<2>, false, 2);
    return true;
}

const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
