// The memory a run needs, computed from its shape before anything large is allocated.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel_search {

// Saturating products and sums: a shape of 2^31 queries x 2^31 candidates still compares as too large.
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t saturating_mul(uint64_t a, uint64_t b, uint64_t c) { return saturating_mul(saturating_mul(a, b), c); }
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct MemoryPlan {
    int64_t base_rows = 0, query_rows = 0, dim = 0;
    int64_t subspaces = 0, rerank = 0, recall_at = 0;
    bool cosine = false;  // a squared magnitude per base vector
    int64_t lists = 0;    // an IVF index: its lists (ids, list blocks padded to 32, centroids)
    int64_t train = 0;    // an IVF index: its training sample, copied out of the base
    uint64_t input_bytes = 0;  // what reading the files holds besides the vectors: true neighbours, distances
    uint64_t index_bytes = 0;  // an index loaded from a file: its sections, held in memory

    struct Part {
        const char* what;
        uint64_t bytes;
    };
    // Base and query vectors, PQ codes and code blocks, candidate lists and neighbour lists, for an IVF
    // index its lists and its training sample, the files' read buffers and a loaded index file.
    static constexpr int kParts = 10;
    void parts(Part out[kParts]) const;
    uint64_t total() const;
};

// What this process may allocate: the physical memory, capped by the address-space and data limits.
uint64_t available_memory();
std::string format_bytes(uint64_t bytes);  // "1.5 GB"

// Throws InputError naming `what` (the options or files that set the shape), the bytes needed with
// their largest part, and the bytes available, when the plan cannot fit.
void check_fits(const MemoryPlan& plan, const std::string& what);

}  // namespace ostrel_search
