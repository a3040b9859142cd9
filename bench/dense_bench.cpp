// Set-up functions, and the dense kernels and dispatchers: every width of both families at the lengths hosts use, cached
// (dependent calls, one pair reused) and streaming (one query against the 614 MB database).
// The bounds they are compared with are the limits/chain_* rows (limits_bench.cpp).
#include "harness.h"
#include "reference/dense_families.h"

namespace ostrel_bench {
namespace {

// The two-element kernels take no length: one row at n = 2 each.
void register_pair(const std::string& family, const std::string& function, ostrel_ref::DenseFamily::PairFn k64) {
    benchmark::RegisterBenchmark((family + "/" + function + "/cached").c_str(), [k64](benchmark::State& s) {
        run_cached(s, [k64](const float* a, int32_t ao, const float* b, int32_t bo, int32_t) { return k64(a, ao, b, bo); },
                   false);
    })->Arg(2);
}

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
    // Per family: every kernel width, and the dispatcher at preferred widths 256 and 512; streaming rows
    // for the widths a host would pick for long vectors.
    for (const ostrel_ref::DenseFamily* f : ostrel_ref::kDenseFamilies) {
        register_pair(f->short_name, f->kernel_name(64), f->k64);
        for (int32_t width : ostrel_ref::kDenseWidths) {
            if (width == 64) continue;
            const ostrel_ref::DenseFamily::ChunkedFn kernel = f->chunked(width);
            register_dense(f->short_name, f->kernel_name(width),
                           [kernel](const float* a, int32_t ao, const float* b, int32_t bo, int32_t n) {
                               return kernel(a, ao, b, bo, n);
                           },
                           width == 512, width != 128);
        }
        const ostrel_ref::DenseFamily::DispatchFn dispatch = f->dispatch;
        for (int32_t preferred : {256, 512}) {
            register_dense(f->short_name, std::string(f->function) + "(" + std::to_string(preferred) + ")",
                           [dispatch, preferred](const float* a, int32_t ao, const float* b, int32_t bo, int32_t n) {
                               return dispatch(preferred, a, ao, b, bo, n);
                           },
                           preferred == 512, preferred == 512);
        }
    }
    return true;
}

const bool registered = register_all();

}  // namespace
}  // namespace ostrel_bench
