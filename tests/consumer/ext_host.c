/* A C host of the ext library as installed: it loads on any x86-64 CPU, names its path and returns the
 * core's bits for an exact case (integer products, every order agrees). Exit 0 on success. */
#include <stdio.h>
#include <string.h>

#include "ostrel_simd_ext.h"

int main(void) {
    float a[20], b[20];
    int i;
    float want = 0.0f;
    for (i = 0; i < 20; ++i) {
        a[i] = (float)(i % 5 - 2);
        b[i] = (float)(i % 3 + 1);
        want += a[i] * b[i];
    }
    const float got = ostrel_dot_product_f32(512, a, 0, b, 0, 20);
    const char* name = ostrel_ext_path_name();
    printf("ext path %s (%d): dot %g\n", name, (int)ostrel_ext_path(), (double)got);
    if (got != want) return 1;
    if (strcmp(name, "scalar") != 0 && strcmp(name, "avx2") != 0 && strcmp(name, "avx512") != 0 &&
        strcmp(name, "avx512vnni") != 0)
        return 1;
    return 0;
}
