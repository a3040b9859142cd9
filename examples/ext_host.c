/* A minimal ext-library host: which path runs, a query batch scored in one call, and a rerank by ids.
 * Every many-per-call output is checked against the single call it stands for, bit for bit.
 * Build against an installed library:  cc ext_host.c $(pkg-config --cflags --libs ostrel_simd_ext) */
#include <stdio.h>
#include <string.h>

#include <ostrel_simd_ext.h>

enum { kDim = 40, kRows = 50, kQueries = 3, kIds = 5 };

static int same_bits(float x, float y) { return memcmp(&x, &y, sizeof x) == 0; }

int main(void) {
    printf("ext path: %s\n", ostrel_ext_path_name()); /* avx512, avx2 or scalar (neon on aarch64) */

    static float rows[kRows][kDim], queries[kQueries][kDim];
    for (int j = 0; j < kRows; ++j)
        for (int i = 0; i < kDim; ++i) rows[j][i] = (float)((j * 7 + i * 3) % 11) * 0.25f - 1.0f;
    for (int q = 0; q < kQueries; ++q)
        for (int i = 0; i < kDim; ++i) queries[q][i] = (float)((q + i) % 5) - 2.0f;

    /* A query batch: scores[q][j] = ostrel_dot_product_f32(512, queries[q], 0, rows[j], 0, kDim). */
    static float scores[kQueries][kRows];
    ostrel_dot_product_f32_many(512, &queries[0][0], kDim, kQueries, &rows[0][0], kDim, kRows, kDim, &scores[0][0],
                                kRows);
    int mismatches = 0;
    for (int q = 0; q < kQueries; ++q)
        for (int j = 0; j < kRows; ++j)
            mismatches += !same_bits(scores[q][j], ostrel_dot_product_f32(512, queries[q], 0, rows[j], 0, kDim));

    /* Rerank a candidate list of row ids for query 0 by exact squared distance. */
    const int64_t ids[kIds] = {42, 7, 0, 7, 49};
    float exact[kIds];
    ostrel_euclidean_f32_ids(512, queries[0], &rows[0][0], kDim, ids, kIds, kDim, exact);
    for (int k = 0; k < kIds; ++k) {
        mismatches += !same_bits(exact[k], ostrel_euclidean_f32(512, queries[0], 0, rows[ids[k]], 0, kDim));
        printf("id %2lld: dot %9.3f   squared distance %9.3f\n", (long long)ids[k], (double)scores[0][ids[k]],
               (double)exact[k]);
    }
    if (mismatches != 0) {
        fprintf(stderr, "ext_host: %d scores differ from the single calls\n", mismatches);
        return 1;
    }
    return 0;
}
