// Differential fuzzing of the 32-neighbour quantized scorers. Each input picks the scorer, a subspace
// count (none or negative, a few, many), the codes of all 32 neighbours per subspace, the quantized
// tables (from the input, or generated: uniform, near the saturation edge, or boundary values), the
// dequantization floats, and the byte alignment of every buffer. The code blocks and tables are
// exact-size heap buffers and the score block has exactly 128 bytes behind its start, so a read or
// write outside them is an AddressSanitizer report; the bytes before the score block must keep their
// value. All 32 scores must match the model bit for bit (NaN equals NaN). The model's masks are the
// documented lane values, not the library's vectors.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "fuzz_input.h"
#include "ostrel_simd.h"
#include "reference/bulk_families.h"

namespace {

using ostrel_ref::kNeighbours;

// A byte buffer of exactly `shift + bytes` bytes; the data starts `shift` bytes in (any alignment).
struct Placed {
    ostrel_fuzz::Buffer<uint8_t> storage;
    uint8_t* start;
    Placed(size_t bytes, size_t shift) : storage(bytes + shift), start(storage.data() + shift) {}
};

void fill_tables(ostrel_fuzz::Input& in, uint8_t* tables, size_t entries) {
    const int mode = in.integer<int>(0, 3);
    std::mt19937 gen(in.integer<uint32_t>(0, UINT32_MAX));
    const uint16_t edges[] = {0, 1, 2, 32767, 32768, 65534, 65535};
    for (size_t i = 0; i < entries; ++i) {
        uint16_t v;
        switch (mode) {
            case 0: v = in.integer<uint16_t>(0, 65535); break;                         // from the input
            case 1: v = static_cast<uint16_t>(gen()); break;                            // uniform
            case 2: v = static_cast<uint16_t>(30000u + gen() % 35536u); break;          // sums saturate
            default: v = edges[gen() % (sizeof edges / sizeof edges[0])];
        }
        std::memcpy(tables + 2 * i, &v, sizeof v);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ostrel_fuzz::avx512_or_skip()) return 0;  // AVX-512F/BW/DQ, and the masks are filled only then
    ostrel_fuzz::Input in(data, size);
    constexpr int kScorerCount = sizeof ostrel_ref::kBulkScorers / sizeof ostrel_ref::kBulkScorers[0];
    const int kind = in.integer<int>(0, kScorerCount - 1);
    const ostrel_ref::BulkScorer& scorer = *ostrel_ref::kBulkScorers[kind];
    int32_t n;
    switch (in.integer<int>(0, 7)) {
        case 0: n = in.integer<int32_t>(INT32_MIN, 0); break;
        case 1: n = in.integer<int32_t>(9, 64); break;
        default: n = in.integer<int32_t>(-1, 8);
    }
    const size_t subspaces = n > 0 ? static_cast<size_t>(n) : 0;
    const bool null_inputs = subspaces == 0 && in.flag();  // nothing is read: null pointers are accepted

    Placed codes(32 * subspaces, in.integer<size_t>(0, 63));
    Placed partials(512 * subspaces, in.integer<size_t>(0, 63));
    Placed magnitudes(512 * subspaces, in.integer<size_t>(0, 63));
    Placed scores(128, in.integer<size_t>(0, 63));
    for (size_t i = 0; i < 32 * subspaces; ++i) codes.start[i] = in.byte();
    fill_tables(in, partials.start, 256 * subspaces);
    if (scorer.tables == 2) fill_tables(in, magnitudes.start, 256 * subspaces);
    std::memset(scores.storage.data(), 0xa5, scores.storage.size());
    ostrel_ref::Dequantization d{};
    d.delta = in.value();
    d.base = in.value();
    if (scorer.tables == 2) {
        d.magnitude_delta = in.value();
        d.magnitude_base = in.value();
        d.query_magnitude_squared = in.value();
    }

    const uint8_t* code_blocks = null_inputs ? nullptr : codes.start;
    const uint16_t* partial_tables = null_inputs ? nullptr : reinterpret_cast<const uint16_t*>(partials.start);
    const uint16_t* magnitude_tables = null_inputs ? nullptr : reinterpret_cast<const uint16_t*>(magnitudes.start);
    float* out = reinterpret_cast<float*>(scores.start);
    scorer.call(code_blocks, n, partial_tables, magnitude_tables, out, d);

    const ostrel_ref::MaskLanes masks = ostrel_ref::documented_masks();
    uint16_t sums[kNeighbours], magnitude_sums[kNeighbours];
    ostrel_ref::quantized_sums(codes.start, n, partials.start, masks, sums);
    ostrel_ref::quantized_sums(codes.start, n, magnitudes.start, masks, magnitude_sums);
    const size_t shift = static_cast<size_t>(scores.start - scores.storage.data());
    for (size_t i = 0; i < shift; ++i)
        if (scores.storage[i] != 0xa5) {
            std::fprintf(stderr, "%s wrote byte %zu of the %zu before the score block\n", scorer.function, i, shift);
            std::abort();
        }
    for (int j = 0; j < kNeighbours; ++j) {
        float got;
        std::memcpy(&got, scores.start + 4 * j, sizeof got);
        const float want = scorer.score(sums[j], magnitude_sums[j], d);
        if (!ostrel_test::same_bits_or_nan(want, got)) {
            std::fprintf(stderr, "%s subspace_count %d neighbour %d sum %u magnitude sum %u\n", scorer.function, n, j,
                         sums[j], magnitude_sums[j]);
            ostrel_fuzz::mismatch("score", want, got);
        }
    }
    return 0;
}
