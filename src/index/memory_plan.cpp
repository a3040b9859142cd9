/*
 * Estimates a run's memory from its row counts and settings and refuses the run if the estimate
 * exceeds what the process may allocate. parts() splits the need into named sizes, total() adds
 * them up, and check_fits() compares the sum with available_memory(), going back to the parts only
 * to name the largest in its error. The sums saturate throughout, so an enormous shape cannot wrap
 * around to a small number and pass.
 */
#include "memory_plan.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "dataset.h"

namespace ostrel_search {

namespace {

uint64_t mul(uint64_t a, uint64_t b) { return saturating_mul(a, b); }
uint64_t mul(uint64_t a, uint64_t b, uint64_t c) { return saturating_mul(a, b, c); }
uint64_t add(uint64_t a, uint64_t b) { return saturating_add(a, b); }

}  // namespace

void MemoryPlan::parts(Part out[kParts]) const {
    const uint64_t base = static_cast<uint64_t>(base_rows), queries = static_cast<uint64_t>(query_rows);
    const uint64_t m = static_cast<uint64_t>(subspaces);
    // Rounds up to whole blocks: 100 vectors take 4 blocks, which is 128 slots.
    const uint64_t blocks = (base + 31) / 32;
    // A query cannot keep more candidates than there are base vectors, so a larger rerank costs
    // nothing extra.
    const uint64_t kept = static_cast<uint64_t>(std::min(rerank, base_rows));
    const uint64_t d = static_cast<uint64_t>(dim);
    out[0] = {"base vectors", add(mul(base, d, 4), cosine ? mul(base, 4) : 0)};
    out[1] = {"query vectors", mul(queries, d, 4)};
    out[2] = {"PQ codes", mul(base, m)};
    out[3] = {"code blocks", mul(blocks, 32, m)};
    out[4] = {"candidate lists", mul(queries, kept, 8)};                                  // (key, id) pairs
    out[5] = {"neighbour lists", mul(queries, static_cast<uint64_t>(recall_at), 4 * 3)};  // truth, exact, reranked
    const uint64_t lists_count = static_cast<uint64_t>(lists);
    // While building: per vector its id, list and position (4 + 4 + 8 bytes); per list up to 31 padding
    // slots of its last code block, and its centroid.
    out[6] = {"inverted lists",
              lists == 0 ? 0 : add(add(mul(base, 16), mul(lists_count, 31, m)), mul(lists_count, d, 4))};
    // The sample is capped at the base count, as in the index build; train is 0 when there is no
    // IVF index, which makes this part 0.
    out[7] = {"training sample", mul(static_cast<uint64_t>(std::min(train, base_rows)), d, 4)};
    out[8] = {"file buffers", input_bytes};
    out[9] = {"index file", index_bytes};
}

uint64_t MemoryPlan::total() const {
    Part p[kParts];
    parts(p);
    uint64_t sum = 0;
    for (const Part& part : p) sum = add(sum, part.bytes);
    return sum;
}

uint64_t available_memory() {
    // sysconf returns -1 when a value is unknown; the physical size then sets no limit.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    uint64_t limit = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : UINT64_MAX;
    // Uses the soft limits, the ones the kernel enforces, and the smallest of all bounds wins.
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit r{};
        if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            limit = std::min<uint64_t>(limit, static_cast<uint64_t>(r.rlim_cur));
    }
    return limit;
}

std::string format_bytes(uint64_t bytes) {
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    double v = static_cast<double>(bytes);
    // Units are decimal, so 1500000000 bytes divides three times and prints as "1.5 GB". The unit
    // index stops at EB, which is enough for the largest 64-bit value.
    size_t u = 0;
    while (v >= 1000.0 && u + 1 < sizeof units / sizeof units[0]) v /= 1000.0, ++u;
    char buf[32];
    if (u == 0) std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
    else std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

void check_fits(const MemoryPlan& plan, const std::string& what) {
    const uint64_t need = plan.total(), have = available_memory();
    if (need <= have) return;
    MemoryPlan::Part parts[MemoryPlan::kParts];
    plan.parts(parts);
    // On a tie max_element returns the first part, so the message follows the order set in
    // parts().
    const MemoryPlan::Part* largest = std::max_element(
        parts, parts + MemoryPlan::kParts, [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
    throw InputError(what + ": the run needs " + format_bytes(need) + " (" + std::to_string(need) + " bytes; " +
                     largest->what + " " + format_bytes(largest->bytes) + "), more than the " + format_bytes(have) +
                     " this process may allocate");
}

}  // namespace ostrel_search
