// Differential fuzzing of the dense kernels and dispatchers against the exact-order reference model.
// Each input picks the family (dot, squared distance), the entry point (one of the four kernels or the
// dispatcher with a preferred width), a length (empty, around every block edge, long, or hugely
// negative), two offsets (negative ones included; offset + length stays within int32), and the floats.
// The slices live in heap buffers of exactly their length, so a read of one float outside a slice is
// an AddressSanitizer report; any result bit that differs from the model (NaN equals NaN) aborts.
#include <climits>
#include <cstdint>
#include <cstdio>

#include "fuzz_input.h"
#include "ostrel_simd.h"
#include "reference/dense_families.h"

namespace {

using Family = ostrel_ref::DenseFamily;
constexpr int kFamilyCount = sizeof ostrel_ref::kDenseFamilies / sizeof ostrel_ref::kDenseFamilies[0];
constexpr int kWidthCount = sizeof ostrel_ref::kDenseWidths / sizeof ostrel_ref::kDenseWidths[0];

int32_t pick_length(ostrel_fuzz::Input& in) {
    switch (in.integer<int>(0, 7)) {
        case 0: return in.integer<int32_t>(INT32_MIN, 0);  // empty, however negative
        case 1: return in.integer<int32_t>(41, 1100);      // many chunks
        default: return in.integer<int32_t>(-2, 40);       // every block edge of every width
    }
}

// An offset with offset + length inside int32 (the caller's side of the contract).
int32_t pick_offset(ostrel_fuzz::Input& in, int32_t length) {
    int64_t offset = in.flag() ? in.integer<int32_t>(-40, 40) : in.integer<int32_t>(INT32_MIN, INT32_MAX);
    const int64_t end = offset + length;
    if (end < INT32_MIN || end > INT32_MAX) offset = 0;
    return static_cast<int32_t>(offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ostrel_fuzz::Input in(data, size);
    const Family& f = *ostrel_ref::kDenseFamilies[in.integer<int>(0, kFamilyCount - 1)];
    const int entry = in.integer<int>(0, kWidthCount);  // a kernel width's index, or kWidthCount: dispatcher
    const bool dispatcher = entry == kWidthCount;
    const int32_t kPreferred[] = {512, 256, 511, 513, 0, -512, 1024, 128, 64, INT32_MIN, INT32_MAX};
    int32_t preferred = in.pick(kPreferred);
    const int32_t kernel_width = dispatcher ? 0 : ostrel_ref::kDenseWidths[entry];
    int32_t length = kernel_width == 64 ? 2 : pick_length(in);
    const int32_t a_offset = pick_offset(in, length), b_offset = pick_offset(in, length);

    const bool avx512 = ostrel_fuzz::cpu_has_avx512();
    if (kernel_width == 512 && !avx512) return 0;
    if (dispatcher && !avx512 && preferred == 512) preferred = 256;  // keep to the kernels this CPU has

    const size_t count = length > 0 ? static_cast<size_t>(length) : 0;
    const ostrel_fuzz::Buffer<float> a_buf = consume_floats(in, count), b_buf = consume_floats(in, count);
    const float* a = ostrel_fuzz::shifted_base(a_buf.data(), a_offset);
    const float* b = ostrel_fuzz::shifted_base(b_buf.data(), b_offset);

    const float got = dispatcher ? f.dispatch(preferred, a, a_offset, b, b_offset, length)
                                 : f.call(kernel_width, a, a_offset, b, b_offset, length);
    const int width = dispatcher ? ostrel_ref::dispatch_width(preferred, length) : kernel_width;
    const float want = f.reference(width, a, a_offset, b, b_offset, length);
    if (!ostrel_test::same_bits_or_nan(want, got)) {
        std::fprintf(stderr, "%s %s width %d (preferred %d) length %d offsets %d %d\n", f.name,
                     dispatcher ? "dispatcher" : "kernel", width, preferred, length, a_offset, b_offset);
        ostrel_fuzz::mismatch(f.name, want, got);
    }
    return 0;
}
