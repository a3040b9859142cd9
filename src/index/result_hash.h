// One line that tells two runs' results apart: a 64-bit FNV-1a hash of every result id and of the exact
// scores' bits. The ids and bits are fixed by the data, the seed and the library's bit-exact kernels,
// so the hashes match across CPUs, ext paths and thread counts; only the times may differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"

namespace ostrel_search {

constexpr uint64_t kFnv1a64Offset = 0xcbf29ce484222325ull;

// FNV-1a (64-bit) of `bytes` bytes, continuing from `hash`.
uint64_t fnv1a64(const void* data, size_t bytes, uint64_t hash = kFnv1a64Offset);

// The shape (rows, k as int32) and then every id, row by row, best first, as little-endian int32.
uint64_t hash_ids(const Neighbours& ids);
// Every score's 32 bits as stored (so -0.0 and +0.0, and NaN payloads, hash differently).
uint64_t hash_score_bits(const std::vector<float>& scores);
// The typed paths' double keys, each one's 64 bits as stored.
uint64_t hash_key_bits(const std::vector<double>& keys);

// 16 lower-case hex digits.
std::string hash_hex(uint64_t hash);

}  // namespace ostrel_search
