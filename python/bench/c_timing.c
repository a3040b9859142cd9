/* The C side of python/bench/overhead.py: the same calls the binding makes, timed in C, so that the
 * difference is what the binding adds. Each function times one round (clock_gettime, CLOCK_MONOTONIC);
 * the script takes medians over rounds interleaved with its own. */
#include <stdint.h>
#include <time.h>

#include <ostrel_simd_ext.h>

static double now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* ns per call of `calls` calls of ostrel_dot_product_f32(512, a, 0, b, 0, n), each result stored to a
 * volatile sink so that none is skipped. */
double c_timing_dot_ns(const float* a, const float* b, int32_t n, int64_t calls) {
    volatile float sink = 0.0f;
    const double start = now_ns();
    for (int64_t i = 0; i < calls; ++i) sink = ostrel_dot_product_f32(512, a, 0, b, 0, n);
    (void)sink;
    return (now_ns() - start) / (double)calls;
}

/* ns of one ostrel_dot_product_f32_many call into the caller's (already written) out. */
double c_timing_dot_many_ns(const float* queries, int64_t query_count, const float* rows, int64_t row_count,
                            int32_t length, float* out) {
    const double start = now_ns();
    ostrel_dot_product_f32_many(512, queries, length, query_count, rows, length, row_count, length, out, row_count);
    return now_ns() - start;
}
