// A host that defines its own kernel symbols: the dispatchers must call these, not the library's,
// because every call between exported entities goes through the exported symbol.
#include "ostrel_simd.h"
#include "support/test_support.h"

namespace {
int host_dot_256_calls = 0;
int host_l2_128_calls = 0;
}  // namespace

extern "C" float dot_product_f32_256(const float*, int32_t, const float*, int32_t, int32_t length) {
    ++host_dot_256_calls;
    return 1000.0f + static_cast<float>(length);
}

extern "C" float euclidean_f32_128(const float*, int32_t, const float*, int32_t, int32_t length) {
    ++host_l2_128_calls;
    return -1000.0f - static_cast<float>(length);
}

namespace {

TEST(Interposition, DispatchersCallTheHostsKernels) {
    const float a[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    EXPECT_EQ(1020.0f, dot_product_f32(256, a, 0, a, 0, 20));
    EXPECT_EQ(1009.0f, dot_product_f32(512, a, 0, a, 0, 9));
    EXPECT_EQ(2, host_dot_256_calls);
    EXPECT_EQ(-1005.0f, euclidean_f32(512, a, 0, a, 0, 5));
    EXPECT_EQ(1, host_l2_128_calls);
    // Kernels that are not interposed still run the library's code.
    EXPECT_EQ(14.0f, dot_product_f32(0, a, 0, a, 0, 3));
    EXPECT_EQ(0.0f, euclidean_f32(256, a, 0, a, 0, 12));
}

}  // namespace
