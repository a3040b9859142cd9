// The four exported constant vectors: zero-initialized (.bss), 64-byte aligned, 64 bytes each; their size
// and alignment are ABI. They live apart from every reader and from the constructor, so that all accesses
// go through the GOT and a copy in the host (a copy relocation) is the one that is filled and read.
#include "ostrel_simd.h"

alignas(64) int32_t initialIndexRegister[16];
alignas(64) int32_t indexIncrement[16];
alignas(64) uint16_t maskSeventhBit[32];
alignas(64) uint16_t maskEighthBit[32];
