/* A minimal C host: asks the processor check, then scores a few vectors with the width dispatchers.
 * Build against an installed library:  cc minimal_host.c $(pkg-config --cflags --libs ostrel_simd) */
#include <stdio.h>

#include <ostrel_simd.h>

int main(void) {
    const bool avx512 = check_compatibility();
    const int32_t width = avx512 ? 512 : 256; /* 512 only where the check allows it */
    printf("AVX-512 F/DQ/CD/BW/VL with OS support: %s (preferred width %d)\n", avx512 ? "yes" : "no", (int)width);

    enum { kDim = 40 };
    float query[kDim], docs[3][kDim];
    for (int i = 0; i < kDim; ++i) {
        query[i] = (float)(i % 7) - 3.0f;
        docs[0][i] = query[i];
        docs[1][i] = -query[i];
        docs[2][i] = (float)(i % 5) * 0.5f;
    }
    for (int d = 0; d < 3; ++d) {
        printf("doc %d: dot %10.3f   squared distance %10.3f\n", d,
               (double)dot_product_f32(width, query, 0, docs[d], 0, kDim),
               (double)euclidean_f32(width, query, 0, docs[d], 0, kDim));
    }
    return 0;
}
