// Differential fuzzing of the four partial-sum table builders. Each input picks a builder, a row
// (subspace), a sub-vector length (empty, every block edge, long), a centroid count (none, one, many),
// a query offset and the floats. Every entry must equal, bit for bit, the reference model's dispatcher
// value for its centroid, the best value the model's (first strictly largest or smallest non-NaN entry,
// or the starting infinity), and every other row and best-value element must keep its bytes. The
// codebook and query are exact-size heap buffers, so a read outside them is an AddressSanitizer report.
#include <cstdint>
#include <cstdio>

#include "fuzz_input.h"
#include "ostrel_simd.h"
#include "reference/pq_families.h"

namespace {

constexpr uint32_t kUntouched = 0x7fa5a5a5u;  // a NaN payload that no builder produces

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ostrel_fuzz::avx512_or_skip()) return 0;  // the builders are called only after a true check
    ostrel_fuzz::Input in(data, size);
    constexpr int kBuilderCount = sizeof ostrel_ref::kPartialSumsBuilders / sizeof ostrel_ref::kPartialSumsBuilders[0];
    const int kind = in.integer<int>(0, kBuilderCount - 1);
    const ostrel_ref::PartialSumsBuilder& builder = ostrel_ref::kPartialSumsBuilders[kind];
    const int32_t subspace = in.integer<int32_t>(0, 4);
    const int32_t subvector_length = in.integer<int>(0, 7) == 0 ? in.integer<int32_t>(41, 140) : in.integer<int32_t>(-3, 40);
    const int32_t cluster_count = in.integer<int>(0, 7) == 0 ? in.integer<int32_t>(-3, 0) : in.integer<int32_t>(1, 48);
    const int32_t query_offset = in.integer<int32_t>(-1000, 1000);
    const int32_t extra_rows = in.integer<int32_t>(0, 2);

    const size_t length = subvector_length > 0 ? static_cast<size_t>(subvector_length) : 0;
    const size_t centroids = cluster_count > 0 ? static_cast<size_t>(cluster_count) : 0;
    const ostrel_fuzz::Buffer<float> query_buf = consume_floats(in, length);
    const ostrel_fuzz::Buffer<float> codebook = consume_floats(in, centroids * length);
    const float* query = ostrel_fuzz::shifted_base(query_buf.data(), query_offset);

    const size_t rows = static_cast<size_t>(subspace + 1 + extra_rows);
    const ostrel_fuzz::Buffer<float> table(rows * (centroids ? centroids : 1)), best_values(rows);
    for (size_t i = 0; i < table.size(); ++i) table[i] = ostrel_fuzz::from_bits(kUntouched);
    for (size_t i = 0; i < best_values.size(); ++i) best_values[i] = ostrel_fuzz::from_bits(kUntouched);

    builder.call(codebook.data(), subspace, subvector_length, cluster_count, query, query_offset, table.data(),
                 best_values.data());

    // The model fills copies of the same sentinel-filled arrays; every element must then agree: the
    // untouched ones by their exact sentinel bits, the entries and the best value bit for bit (NaN equals NaN).
    const ostrel_fuzz::Buffer<float> want_table(table.size()), want_best(best_values.size());
    for (size_t i = 0; i < table.size(); ++i) want_table[i] = ostrel_fuzz::from_bits(kUntouched);
    for (size_t i = 0; i < best_values.size(); ++i) want_best[i] = ostrel_fuzz::from_bits(kUntouched);
    builder.reference(codebook.data(), subspace, subvector_length, cluster_count, query, query_offset,
                      want_table.data(), want_best.data());

    auto check = [&](const char* what, const ostrel_fuzz::Buffer<float>& want, const ostrel_fuzz::Buffer<float>& got) {
        for (size_t i = 0; i < want.size(); ++i) {
            const bool same = ostrel_fuzz::bits(want[i]) == kUntouched || ostrel_fuzz::bits(got[i]) == kUntouched
                                  ? ostrel_fuzz::bits(want[i]) == ostrel_fuzz::bits(got[i])
                                  : ostrel_test::same_bits_or_nan(want[i], got[i]);
            if (same) continue;
            std::fprintf(stderr, "%s subspace %d subvector_length %d cluster_count %d query_offset %d: %s %zu\n",
                         builder.function, subspace, subvector_length, cluster_count, query_offset, what, i);
            ostrel_fuzz::mismatch(what, want[i], got[i]);
        }
    };
    check("table element", want_table, table);
    check("best-value element", want_best, best_values);
    return 0;
}
