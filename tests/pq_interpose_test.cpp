// A host that defines its own dispatchers: the partial-sum builders must call these, once per centroid,
// with (512, codebook, c * subvector_length, query, query_offset, subvector_length), and store each
// result before the next call. The host's dispatchers return canned values, so no AVX-512 code runs.
#include <vector>

#include "ostrel_simd.h"
#include "support/test_support.h"

namespace {

struct Call {
    int32_t preferred_width;
    const float* a;
    int32_t a_offset;
    const float* b;
    int32_t b_offset;
    int32_t length;
};

std::vector<Call> dot_calls, l2_calls;
const float* watched_row = nullptr;  // the row being filled
int stored_late = 0;                 // calls made while an earlier entry was not yet in the row

float canned(int call) { return static_cast<float>(call % 3 == 1 ? 100 - call : call); }

void record(std::vector<Call>& calls, const Call& call) {
    for (size_t c = 0; c < calls.size(); ++c)
        if (watched_row[c] != canned(static_cast<int>(c)) * (&calls == &dot_calls ? 1.0f : -1.0f)) ++stored_late;
    calls.push_back(call);
}

}  // namespace

extern "C" float dot_product_f32(int32_t preferred_width, const float* a, int32_t a_offset, const float* b,
                                 int32_t b_offset, int32_t length) {
    record(dot_calls, {preferred_width, a, a_offset, b, b_offset, length});
    return canned(static_cast<int>(dot_calls.size()) - 1);
}

extern "C" float euclidean_f32(int32_t preferred_width, const float* a, int32_t a_offset, const float* b,
                               int32_t b_offset, int32_t length) {
    record(l2_calls, {preferred_width, a, a_offset, b, b_offset, length});
    return -canned(static_cast<int>(l2_calls.size()) - 1);
}

namespace {

// Lengths 2 (the two-element kernel), 5, 9 and 16 would each reach a different kernel through the
// library's dispatcher; here every call must land in the host's.
TEST(PqInterposition, BuildersCallTheHostsDispatchers) {
    const float codebook[1] = {0}, query[1] = {0};
    for (int32_t length : {2, 5, 9, 16}) {
        for (int builder = 0; builder < 4; ++builder) {
            SCOPED_TRACE(::testing::Message() << "builder " << builder << " length " << length);
            const bool dot = builder % 2 == 0;
            std::vector<Call>& calls = dot ? dot_calls : l2_calls;
            dot_calls.clear();
            l2_calls.clear();
            stored_late = 0;
            constexpr int32_t kClusters = 7, kSubspace = 2;
            std::vector<float> table(3 * kClusters, -7.5f);
            float best[3] = {-7.5f, -7.5f, -7.5f};
            watched_row = table.data() + kSubspace * kClusters;
            switch (builder) {
                case 0: calculate_partial_sums_dot_f32_512(codebook, kSubspace, length, kClusters, query, -3, table.data()); break;
                case 1: calculate_partial_sums_euclidean_f32_512(codebook, kSubspace, length, kClusters, query, -3, table.data()); break;
                case 2: calculate_partial_sums_best_dot_f32_512(codebook, kSubspace, length, kClusters, query, -3, table.data(), best); break;
                default: calculate_partial_sums_best_euclidean_f32_512(codebook, kSubspace, length, kClusters, query, -3, table.data(), best);
            }
            EXPECT_TRUE((dot ? l2_calls : dot_calls).empty());
            ASSERT_EQ(static_cast<size_t>(kClusters), calls.size());
            for (int32_t c = 0; c < kClusters; ++c) {
                const Call& call = calls[static_cast<size_t>(c)];
                EXPECT_EQ(512, call.preferred_width);
                EXPECT_EQ(codebook, call.a);
                EXPECT_EQ(c * length, call.a_offset);
                EXPECT_EQ(query, call.b);
                EXPECT_EQ(-3, call.b_offset);
                EXPECT_EQ(length, call.length);
                EXPECT_EQ(canned(c) * (dot ? 1.0f : -1.0f), watched_row[c]);
            }
            EXPECT_EQ(0, stored_late);
            // canned: 0, 99, 2, 3, 96, 5, 6: the largest is 99 (call 1), the smallest of the negated -99.
            if (builder >= 2) {
                EXPECT_EQ(dot ? 99.0f : -99.0f, best[kSubspace]);
            }
            for (size_t k = 0; k < kSubspace * kClusters; ++k) EXPECT_EQ(-7.5f, table[k]) << k;
        }
    }
}

TEST(PqInterposition, EmptyRowCallsNothing) {
    dot_calls.clear();
    l2_calls.clear();
    float table[1] = {-7.5f}, best[1] = {0};
    calculate_partial_sums_dot_f32_512(nullptr, 0, 4, 0, nullptr, 0, table);
    calculate_partial_sums_best_euclidean_f32_512(nullptr, 0, 4, -2, nullptr, 0, table, best);
    EXPECT_TRUE(dot_calls.empty());
    EXPECT_TRUE(l2_calls.empty());
    EXPECT_EQ(-7.5f, table[0]);
    EXPECT_EQ(INFINITY, best[0]);
}

}  // namespace
