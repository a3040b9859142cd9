// Set-up functions, and the dense kernels and dispatchers: every width of both families at the lengths hosts use, cached
// (dependent calls, one pair reused) and streaming (one query against the 614 MB database).
// The bounds they are compared with are the limits/chain_* rows (limits_bench.cpp).
#include "harness.h"

namespace ostrel_bench {
namespace {

// The two-element kernels take no length: one row at n = 2 each.
template <class F>
void register_pair(const std::string& family, const std::string& function, F f) {
    benchmark::RegisterBenchmark((family + "/" + function + "/cached").c_str(), [f](benchmark::State& s) {
        run_cached(s, [f](const float* a, int32_t ao, const float* b, int32_t bo, int32_t) { return f(a, ao, b, bo); },
                   false);
    })->Arg(2);
}

#define OSTREL_BENCH_KERNEL(name) \
    [](const float* a, int32_t ao, const float* b, int32_t bo, int32_t n) { return name(a, ao, b, bo, n); }
#define OSTREL_BENCH_DISPATCH(name, width) \
    [](const float* a, int32_t ao, const float* b, int32_t bo, int32_t n) { return name(width, a, ao, b, bo, n); }

// The set-up functions: what a host pays to ask the check (CPUID + xgetbv each time, nothing cached)
// and to run the constructor again.
void check_cost(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(check_compatibility());
}
void constants_cost(benchmark::State& state) {
    for (auto _ : state) {
        initialize_constants();
        benchmark::ClobberMemory();
    }
}

bool register_all() {
    benchmark::RegisterBenchmark("setup/check_compatibility/call", check_cost)->Arg(0);
    benchmark::RegisterBenchmark("setup/initialize_constants/call", constants_cost)->Arg(0);
    register_pair("dot", "dot_product_f32_64",
                  [](const float* a, int32_t ao, const float* b, int32_t bo) { return dot_product_f32_64(a, ao, b, bo); });
    register_dense("dot", "dot_product_f32_128", OSTREL_BENCH_KERNEL(dot_product_f32_128), false, false);
    register_dense("dot", "dot_product_f32_256", OSTREL_BENCH_KERNEL(dot_product_f32_256), false, true);
    register_dense("dot", "dot_product_f32_512", OSTREL_BENCH_KERNEL(dot_product_f32_512), true, true);
    register_dense("dot", "dot_product_f32(256)", OSTREL_BENCH_DISPATCH(dot_product_f32, 256), false, false);
    register_dense("dot", "dot_product_f32(512)", OSTREL_BENCH_DISPATCH(dot_product_f32, 512), true, true);

    register_pair("l2", "euclidean_f32_64",
                  [](const float* a, int32_t ao, const float* b, int32_t bo) { return euclidean_f32_64(a, ao, b, bo); });
    register_dense("l2", "euclidean_f32_128", OSTREL_BENCH_KERNEL(euclidean_f32_128), false, false);
    register_dense("l2", "euclidean_f32_256", OSTREL_BENCH_KERNEL(euclidean_f32_256), false, true);
    register_dense("l2", "euclidean_f32_512", OSTREL_BENCH_KERNEL(euclidean_f32_512), true, true);
    register_dense("l2", "euclidean_f32(256)", OSTREL_BENCH_DISPATCH(euclidean_f32, 256), false, false);
    register_dense("l2", "euclidean_f32(512)", OSTREL_BENCH_DISPATCH(euclidean_f32, 512), true, true);
    return true;
}

const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
