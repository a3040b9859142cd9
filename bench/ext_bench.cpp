// The ext library's paths side by side in one run: every path's table is linked in (statically, from
// ostrel_simd_ext_tables), so rows "ext_<family>/<path>/<mode>/<n>" compare avx2 and scalar with avx512
// (on aarch64: scalar with neon) on the same inputs and the same machine state (bench/report prints the ratios).
//   ext_dot|ext_l2/<path>/cached/<n>           the dispatcher's kernel at preferred width 512 (harness.h)
//   ext_pq_row_dot|ext_pq_row_l2/<path>/row256/<d>, ext_pq_assemble|ext_pq_cosine/<path>/codes/<m>
//                                             as pq_harness.h
//   ext_bulk_dot|ext_bulk_l2|ext_bulk_cosine/<path>/block32/<m>   as bulk_bench.cpp's rows
// A path this CPU cannot run is reported as skipped, never dropped.
#include <iterator>
#include <string>

#include "ext/dispatch/path_table.h"
#include "ostrel_simd_ext.h"
#include "pq_harness.h"

namespace ostrel_bench {
namespace {

using ostrel_simd::ext::PathTable;

// Every path this architecture builds (ext/paths.inc), lowest first; registered best first.
const PathTable* const kPaths[] = {
#define OSTREL_EXT_PATH_ROW(name, id, table, header_id) &ostrel_simd::ext::table,
#include "ext/paths.inc"
#undef OSTREL_EXT_PATH_ROW
};

// Returns true once the row is marked as skipped, so a caller must return at once, before building
// inputs or calling through the table: running an unsupported path would execute instructions the
// CPU lacks. SkipWithError keeps the row in the output with its reason.
bool skip_path(benchmark::State& state, const PathTable& t) {
    if (cpu_runs_ext_path(t.path)) return false;
    state.SkipWithError("CPU cannot run this path");
    return true;
}

// Here kind is 0 for dot, 1 for squared distance and 2 for cosine. The seeds are fixed, so for a
// given m all paths score identical tables and codes and their times compare directly.
void run_block32(benchmark::State& state, const PathTable& t, int kind) {
    if (skip_path(state, t)) return;
    const auto m = static_cast<int32_t>(state.range(0));
    const size_t entries = static_cast<size_t>(m) * 256;
    Buffer<uint16_t> partials = aligned_buffer<uint16_t>(entries), magnitudes = aligned_buffer<uint16_t>(entries);
    Random random(21);
    for (size_t i = 0; i < entries; ++i) {
        // The top 8 bits give 0..255, so even 192 subspaces sum to at most 192 x 255 = 48960,
        // below the u16 limit of 65535, and no lane saturates.
        partials[i] = static_cast<uint16_t>(random.next() >> 56);
        // Filled for dot and distance too, though only cosine reads it: skipping the draw would
        // shift the random sequence and change the partials between kinds.
        magnitudes[i] = static_cast<uint16_t>(random.next() >> 56);
    }
    constexpr size_t kPool = 64;
    const size_t block_bytes = static_cast<size_t>(m) * 32;
    const Buffer<uint8_t> blocks = random_codes(kPool * block_bytes, 22);
    Buffer<float> scores = aligned_buffer<float>(32);
    size_t set = 0;
    for (auto _ : state) {
        const uint8_t* b = blocks.get() + set * block_bytes;
        if (kind == 0) t.bulk_quantized_shuffle_dot_f32_512(b, m, partials.get(), scores.get(), 0x1p-10f, -0.25f);
        if (kind == 1) t.bulk_quantized_shuffle_euclidean_f32_512(b, m, partials.get(), scores.get(), 0x1p-10f, -0.25f);
        // The sums are scaled by 2^-10, then offset by -0.25 for the dot part and 1.0 for the
        // magnitudes; a zero magnitude sum still leaves 1.0 x 1.5 under the square root, so the
        // division stays finite.
        if (kind == 2)
            t.bulk_quantized_shuffle_cosine_f32_512(b, m, partials.get(), magnitudes.get(), scores.get(), 0x1p-10f,
                                                    -0.25f, 0x1p-10f, 1.0f, 1.5f);
        // Makes the compiler treat the scores as read, so the stores of a call cannot be dropped.
        benchmark::ClobberMemory();
        set = (set + 1) % kPool;
    }
    // Items are subspaces, not the 32 scores, so the rate can be set against a per-subspace bound.
    state.SetItemsProcessed(state.iterations() * m);
}

bool register_all() {
    // The index is unsigned, so the test comes before the decrement: three paths give k = 2, 1, 0
    // and the loop ends without wrapping.
    for (size_t k = std::size(kPaths); k-- > 0;) {
        // The lambdas below run after this function has returned. Capturing p by reference still
        // works because it names a table with static storage; locals such as dispatcher, row and
        // kind are captured by value.
        const PathTable& p = *kPaths[k];
        const std::string path = p.name;
        for (int family = 0; family < 2; ++family) {
            const std::string name = family == 0 ? "ext_dot/" : "ext_l2/";
            const auto dispatcher = family == 0 ? p.dot_product_f32 : p.euclidean_f32;
            benchmark::RegisterBenchmark((name + path + "/cached").c_str(), [&p, dispatcher](benchmark::State& s) {
                if (skip_path(s, p)) return;
                run_cached(
                    s,
                    [dispatcher](const float* a, int32_t ao, const float* b, int32_t bo, int32_t n) {
                        return dispatcher(512, a, ao, b, bo, n);
                    },
                    false);
            })->Apply(dense_lengths);
            const auto row =
                family == 0 ? p.calculate_partial_sums_dot_f32_512 : p.calculate_partial_sums_euclidean_f32_512;
            benchmark::RegisterBenchmark(
                ((family == 0 ? "ext_pq_row_dot/" : "ext_pq_row_l2/") + path + "/row256").c_str(),
                [&p, row](benchmark::State& s) {
                    if (skip_path(s, p)) return;
                    run_row(
                        s,
                        [row](const float* cb, int32_t d, const float* q, float* r) {
                            // One codebook stands alone here, so the subspace index and the query
                            // offset are both 0 and the results fill the first row of r.
                            row(cb, 0, d, kClusters, q, 0, r);
                        },
                        false);
                })
                ->Apply(row_lengths);
        }
        benchmark::RegisterBenchmark(("ext_pq_assemble/" + path + "/codes").c_str(), [&p](benchmark::State& s) {
            if (skip_path(s, p)) return;
            run_assemble(
                s,
                [&p](const float* t, const float*, const uint8_t* codes, int32_t m) {
                    // The harness passes a magnitude table to both assembly rows; the plain sum
                    // leaves it unnamed and unread.
                    return p.assemble_and_sum_f32_512(t, kClusters, codes, 0, m);
                },
                false, 1);
        })->Apply(subspace_counts);
        benchmark::RegisterBenchmark(("ext_pq_cosine/" + path + "/codes").c_str(), [&p](benchmark::State& s) {
            if (skip_path(s, p)) return;
            run_assemble(
                s,
                [&p](const float* t, const float* mag, const uint8_t* codes, int32_t m) {
                    return p.pq_decoded_cosine_similarity_f32_512(codes, 0, m, kClusters, t, mag, 1.5f);
                },
                false, 2);
        })->Apply(subspace_counts);
        const char* const bulk[] = {"ext_bulk_dot/", "ext_bulk_l2/", "ext_bulk_cosine/"};
        for (int kind = 0; kind < 3; ++kind)
            benchmark::RegisterBenchmark((bulk[kind] + path + "/block32").c_str(), [&p, kind](benchmark::State& s) {
                run_block32(s, p, kind);
            })->Apply(subspace_counts);
    }
    return true;
}

// Initialising this constant is what runs the registration, before main looks for benchmarks; the
// value itself is not read.
const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
