/*
 * The hashes here are one byte-wise loop run over arrays as they lie in memory; for ids, the hash
 * of the shape seeds the hash of the data, so the order of the two calls is part of the result.
 */
#include "result_hash.h"

#include <cstdio>

namespace ostrel_search {

uint64_t fnv1a64(const void* data, size_t bytes, uint64_t hash) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

uint64_t hash_ids(const Neighbours& ids) {
    const int32_t shape[2] = {ids.rows, ids.k};
    // x86-64 stores int32 and float little-endian: the bytes in memory are the bytes hashed.
    return fnv1a64(ids.ids.data(), ids.ids.size() * sizeof(int32_t), fnv1a64(shape, sizeof shape));
}

uint64_t hash_score_bits(const std::vector<float>& scores) {
    return fnv1a64(scores.data(), scores.size() * sizeof(float));
}

uint64_t hash_key_bits(const std::vector<double>& keys) {
    return fnv1a64(keys.data(), keys.size() * sizeof(double));
}

std::string hash_hex(uint64_t hash) {
    // Sixteen digits plus the terminating zero; the zero padding keeps the length fixed, so 0x1f
    // prints as fourteen zeros and then 1f.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
    return buf;
}

}  // namespace ostrel_search
