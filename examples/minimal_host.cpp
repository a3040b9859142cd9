// A minimal C++ host: checks the CPU, ranks a few documents against a query by exact dot product and
// squared distance, and prints them best first.
// Build against an installed library with CMake:
//   find_package(ostrel_simd CONFIG REQUIRED)
//   target_link_libraries(app PRIVATE ostrel_simd::ostrel_simd)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <ostrel_simd.h>

int main() {
    const bool avx512 = check_compatibility();
    const int32_t width = avx512 ? 512 : 256;  // the 512-bit kernels only where the check allows them
    std::printf("AVX-512 F/DQ/CD/BW/VL with OS support: %s (preferred width %d)\n", avx512 ? "yes" : "no",
                static_cast<int>(width));

    constexpr int32_t kDim = 96;
    constexpr int kDocs = 5;
    std::vector<float> query(kDim);
    std::vector<float> docs(static_cast<size_t>(kDocs) * kDim);  // row-major: doc d at offset d * kDim
    for (int32_t i = 0; i < kDim; ++i) query[static_cast<size_t>(i)] = static_cast<float>(i % 9) - 4.0f;
    for (int d = 0; d < kDocs; ++d)
        for (int32_t i = 0; i < kDim; ++i)
            docs[static_cast<size_t>(d * kDim + i)] =
                query[static_cast<size_t>(i)] * (1.0f - 0.25f * static_cast<float>(d)) + 0.125f * static_cast<float>(d);

    struct Hit {
        int doc;
        float dot, distance;
    };
    std::vector<Hit> hits;
    for (int d = 0; d < kDocs; ++d)  // the slice offset picks the row; the pointer stays the matrix start
        hits.push_back({d, dot_product_f32(width, query.data(), 0, docs.data(), d * kDim, kDim),
                        euclidean_f32(width, query.data(), 0, docs.data(), d * kDim, kDim)});
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.distance < b.distance; });
    std::printf("nearest first (squared distance, dot product):\n");
    for (const Hit& h : hits) std::printf("  doc %d: %10.3f %10.3f\n", h.doc, double(h.distance), double(h.dot));
    return 0;
}
