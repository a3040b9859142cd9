// Differential fuzzing of code assembly and the decoded cosine. Each input picks the function, a
// subspace count (none or negative, below one block, whole blocks with and without a tail, long), a
// row stride (cluster_count, also zero or negative), a code offset, the codes (mostly below the stride,
// sometimes any byte) and the selected table entries. The codes are an exact-size heap buffer (a code
// read outside it is an AddressSanitizer report) and the tables span exactly the indices the codes
// select. The result must match the exact-order model bit for bit (NaN equals NaN).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz_input.h"
#include "ostrel_simd.h"
#include "reference/pq_families.h"
#include "support/guarded_region.h"

namespace {

int32_t table_index(int32_t m, int32_t cluster_count, uint8_t code) {
    return static_cast<int32_t>(static_cast<uint32_t>(m) * static_cast<uint32_t>(cluster_count) + code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ostrel_fuzz::avx512_or_skip()) return 0;  // AVX-512F gathers, and the vectors are filled only then
    ostrel_fuzz::Input in(data, size);
    const ostrel_ref::AssemblyFunction& f = in.flag() ? ostrel_ref::kDecodedCosine : ostrel_ref::kAssembleAndSum;
    int32_t n;
    switch (in.integer<int>(0, 7)) {
        case 0: n = in.integer<int32_t>(INT32_MIN, 0); break;
        case 1: n = in.integer<int32_t>(65, 400); break;
        default: n = in.integer<int32_t>(-2, 64);
    }
    int32_t cluster_count;
    switch (in.integer<int>(0, 9)) {
        case 0: cluster_count = in.integer<int32_t>(-300, 0); break;  // rows overlap or run backwards
        case 1: case 2: cluster_count = in.integer<int32_t>(65, 256); break;
        default: cluster_count = in.integer<int32_t>(1, 64);
    }
    const bool any_code = in.integer<int>(0, 3) == 0;
    int32_t codes_offset = in.flag() ? in.integer<int32_t>(-64, 64) : in.integer<int32_t>(INT32_MIN, INT32_MAX);
    if (int64_t{codes_offset} + std::max(n, 0) > INT32_MAX) codes_offset = 0;

    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    const ostrel_fuzz::Buffer<uint8_t> codes(count);
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t m = 0; m < count; ++m) {
        uint8_t c = in.byte();
        if (!any_code && cluster_count > 0) c = static_cast<uint8_t>(c % std::min(cluster_count, 256));
        codes[m] = c;
        const int32_t index = table_index(static_cast<int32_t>(m), cluster_count, c);
        lo = std::min<int64_t>(lo, index);
        hi = std::max<int64_t>(hi, index);
    }
    if (count == 0) lo = hi = 0;

    // Tables over exactly [lo, hi], against a PROT_NONE page at their end or at their start: AddressSanitizer
    // does not see the gathers (a target intrinsic), so a gather lane beyond the table faults on the page
    // instead. Entries that no code selects hold a NaN (all bits set), so a lane that gathers a wrong entry
    // inside the table turns the result into NaN. The selected entries come from the input, then from a
    // generator.
    const size_t span = static_cast<size_t>(hi - lo + (count ? 1 : 0));
    const bool at_end = in.flag();
    const ostrel_test::GuardedRegion sums_region(span * sizeof(float)), magnitudes_region(span * sizeof(float));
    auto place = [&](const ostrel_test::GuardedRegion& r) {
        float* p = at_end ? reinterpret_cast<float*>(r.end()) - span : reinterpret_cast<float*>(r.begin());
        std::memset(p, 0xff, span * sizeof(float));
        return p;
    };
    float* const sums_buf = place(sums_region);
    float* const magnitudes_buf = place(magnitudes_region);
    std::mt19937 filler(in.integer<uint32_t>(0, UINT32_MAX));
    for (size_t m = 0; m < count; ++m) {
        const size_t i = static_cast<size_t>(table_index(static_cast<int32_t>(m), cluster_count, codes[m]) - lo);
        const bool from_input = in.remaining() >= 8;
        sums_buf[i] = from_input ? in.value() : in.decode(filler());
        magnitudes_buf[i] = from_input ? in.value() : in.decode(filler());
    }
    const float query_magnitude_squared = in.value();
    const float* partial_sums = ostrel_fuzz::shifted_base(sums_buf, static_cast<int32_t>(lo));
    const float* partial_magnitudes = ostrel_fuzz::shifted_base(magnitudes_buf, static_cast<int32_t>(lo));
    const uint8_t* code_base = ostrel_fuzz::shifted_base(codes.data(), codes_offset);

    const ostrel_ref::AssemblyFunction::Args args{partial_sums, partial_magnitudes, query_magnitude_squared,
                                                  cluster_count, code_base, codes_offset, n};
    const float got = f.call(args), want = f.reference(args);
    if (!ostrel_test::same_bits_or_nan(want, got)) {
        std::fprintf(stderr, "%s subspace_count %d cluster_count %d codes_offset %d\n", f.function, n,
                     cluster_count, codes_offset);
        ostrel_fuzz::mismatch(f.name, want, got);
    }
    return 0;
}
