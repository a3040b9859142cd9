/* The C side of python/bench/overhead.py: the same calls the binding makes, timed in C, so that the
 * difference is what the binding adds. Each function returns the median nanoseconds per call over
 * `rounds` rounds (clock_gettime, CLOCK_MONOTONIC). */
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <ostrel_simd_ext.h>

static double now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static int by_value(const void* x, const void* y) {
    const double a = *(const double*)x, b = *(const double*)y;
    return (a > b) - (a < b);
}

static double median(double* v, int n) {
    qsort(v, (size_t)n, sizeof(double), by_value);
    return v[n / 2];
}

enum { kMaxRounds = 64 };

/* calls_per_round calls of ostrel_dot_product_f32(512, a, 0, b, 0, n); the result feeds a volatile sink. */
double c_timing_dot_ns(const float* a, const float* b, int32_t n, int64_t calls_per_round, int rounds) {
    double t[kMaxRounds];
    volatile float sink = 0.0f;
    if (rounds > kMaxRounds) rounds = kMaxRounds;
    for (int r = 0; r < rounds; ++r) {
        const double start = now_ns();
        for (int64_t i = 0; i < calls_per_round; ++i) sink = ostrel_dot_product_f32(512, a, 0, b, 0, n);
        t[r] = (now_ns() - start) / (double)calls_per_round;
    }
    (void)sink;
    return median(t, rounds);
}

/* One ostrel_dot_product_f32_many call per round into the caller's (already written) out. */
double c_timing_dot_many_ns(const float* queries, int64_t query_count, const float* rows, int64_t row_count,
                            int32_t length, float* out, int rounds) {
    double t[kMaxRounds];
    if (rounds > kMaxRounds) rounds = kMaxRounds;
    for (int r = 0; r < rounds; ++r) {
        const double start = now_ns();
        ostrel_dot_product_f32_many(512, queries, length, query_count, rows, length, row_count, length, out, row_count);
        t[r] = now_ns() - start;
    }
    return median(t, rounds);
}
