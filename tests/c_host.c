/* A C11 host built without SIMD flags, linked as a non-PIE executable: it reads the four vectors as
 * extern data, so they live in the executable (copy relocations) and the library must fill that copy. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ostrel_simd.h"

static int failures = 0;

static void expect(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    const int capable = check_compatibility();
    expect((uintptr_t)initialIndexRegister % 64 == 0, "initialIndexRegister is 64-byte aligned");
    expect((uintptr_t)indexIncrement % 64 == 0, "indexIncrement is 64-byte aligned");
    expect((uintptr_t)maskSeventhBit % 64 == 0, "maskSeventhBit is 64-byte aligned");
    expect((uintptr_t)maskEighthBit % 64 == 0, "maskEighthBit is 64-byte aligned");
    for (int k = 0; k < 16; ++k) {
        expect(initialIndexRegister[k] == (capable ? k - 16 : 0), "initialIndexRegister lane");
        expect(indexIncrement[k] == (capable ? 16 : 0), "indexIncrement lane");
    }
    for (int k = 0; k < 32; ++k) {
        expect(maskSeventhBit[k] == (capable ? 0x40 : 0), "maskSeventhBit lane");
        expect(maskEighthBit[k] == (capable ? 0x80 : 0), "maskEighthBit lane");
    }
    const float a[3] = {1.0f, 2.0f, 3.0f}, b[3] = {4.0f, 5.0f, 6.0f};
    expect(dot_product_f32(256, a, 0, b, 0, 3) == 32.0f, "dot product of three floats");
    expect(euclidean_f32(256, a, 0, b, 0, 3) == 27.0f, "squared distance of three floats");
    printf("check_compatibility: %d, vectors %s\n", capable, failures ? "WRONG" : "as expected");
    return failures ? 1 : 0;
}
