// OpenBLAS's run-time controls, declared weak so that the FAISS peers still link against another BLAS.
#pragma once

// The pthread build reads OPENBLAS_NUM_THREADS at load only; this sets its threads afterwards.
extern "C" void openblas_set_num_threads(int) __attribute__((weak));
// The kernel set OpenBLAS chose at load (its CPU detection, or OPENBLAS_CORETYPE).
extern "C" char* openblas_get_corename(void) __attribute__((weak));

namespace ostrel_bench {

// The BLAS kernel FAISS's matrix products run: OpenBLAS's kernel set, or a note that the BLAS is another.
inline const char* blas_kernel() {
    return openblas_get_corename != nullptr ? openblas_get_corename() : "not OpenBLAS";
}

}  // namespace ostrel_bench
