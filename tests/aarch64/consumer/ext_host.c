/* A C99 host of the installed ext library: one score per family it links, checked against values
 * exact in float, and the path in use. Exits non-zero on a wrong value. */
#include <stdio.h>

#include <ostrel_simd_ext.h>

int main(void) {
    float a[40], b[40];
    int i;
    for (i = 0; i < 40; ++i) {
        a[i] = (float)(i + 1);
        b[i] = 0.5f;
    }
    /* sum of (i + 1) / 2 over 40 elements = 410; squared distances sum (i + 0.5)^2 = 21330 */
    const float dot = ostrel_dot_product_f32(512, a, 0, b, 0, 40);
    const float l2 = ostrel_euclidean_f32(256, a, 0, b, 0, 40);
    printf("path %s: dot %g, squared distance %g\n", ostrel_ext_path_name(), (double)dot, (double)l2);
    return dot == 410.0f && l2 == 21330.0f ? 0 : 1;
}
