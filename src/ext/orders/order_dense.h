// The dense orders, written once over a path backend (see lanes16_avx512.h for the interface):
//   width 64:            t0 = op(a0, b0), t1 = op(a1, b1), each rounded; t1 + t0 (no starting zero)
//   width 128, 256, 512: one accumulator of 4, 8, 16 lanes; lane l takes elements l, l + W, ... as fused
//                        steps; the vector part runs only when n >= W, over n with its low bits cleared;
//                        reduce (sequential for 4 and 8 lanes, halving tree for 16), then the last n mod W
//                        elements one at a time, each a fused step into the reduced sum
//   dispatchers:         length 2 -> 64; length <= 7 -> 128; preferred 512 and length >= 16 -> 512; else 256
// Dot: fma(a, b, acc). Squared distance: d = a - b (rounded), fma(d, d, acc).
#pragma once

#include <cstdint>

#include "ext/orders/elements.h"
#include "internal/isa.h"

namespace ostrel_simd::ext {

// Width classes in table order: kernel widths 64, 128, 256, 512 have index 0..3.
constexpr int32_t kDenseWidths[4] = {64, 128, 256, 512};

// Index of a kernel width, or -1 for any other value.
constexpr int32_t dense_width_index(int32_t width) {
    for (int32_t k = 0; k < 4; ++k)
        if (kDenseWidths[k] == width) return k;
    return -1;
}

// The dispatchers' rule as a width index.
constexpr int32_t dispatch_width_index(int32_t preferred_width, int32_t length) {
    if (length == 2) return 0;
    if (length <= 7) return 1;
    if (preferred_width == 512 && length >= 16) return 3;
    return 2;
}

template <class Path>
struct DotStep {
    template <class Lanes>
    static OSTREL_INLINE typename Lanes::Vector chunk(typename Lanes::Vector acc, typename Lanes::Vector a,
                                                      typename Lanes::Vector b) {
        return Lanes::fmadd(a, b, acc);
    }
    static OSTREL_INLINE float element(float sum, float a, float b) { return Path::fused(a, b, sum); }
    template <class Lanes>
    static OSTREL_INLINE typename Lanes::Vector pair_terms(typename Lanes::Vector a, typename Lanes::Vector b) {
        return Lanes::mul(a, b);
    }
};

template <class Path>
struct SquaredDistanceStep {
    template <class Lanes>
    static OSTREL_INLINE typename Lanes::Vector chunk(typename Lanes::Vector acc, typename Lanes::Vector a,
                                                      typename Lanes::Vector b) {
        const typename Lanes::Vector d = Lanes::sub(a, b);
        return Lanes::fmadd(d, d, acc);
    }
    static OSTREL_INLINE float element(float sum, float a, float b) {
        const float d = Path::sub(a, b);
        return Path::fused(d, d, sum);
    }
    template <class Lanes>
    static OSTREL_INLINE typename Lanes::Vector pair_terms(typename Lanes::Vector a, typename Lanes::Vector b) {
        const typename Lanes::Vector d = Lanes::sub(a, b);
        return Lanes::mul(d, d);
    }
};

// A and B: float, or 16-bit elements that the backend's load and widen_f32 widen exactly.
template <class Lanes, class Step, class A, class B>
OSTREL_INLINE float chunked_order(const A* a, const B* b, int32_t n) {
    constexpr int32_t kLanes = Lanes::kLanes;
    float sum = 0.0f;
    int32_t i = 0;
    if (n >= kLanes) {
        const int32_t whole = n & ~(kLanes - 1);
        typename Lanes::Vector acc = Lanes::zero();
        for (; i < whole; i += kLanes) acc = Step::template chunk<Lanes>(acc, Lanes::load(a + i), Lanes::load(b + i));
        sum = Lanes::reduce(acc);
    }
    for (; i < n; ++i) sum = Step::element(sum, widen_f32(a[i]), widen_f32(b[i]));
    return sum;
}

// Exactly two floats from each side; both terms rounded; t1 + t0.
template <class Lanes, class Step, class A, class B>
OSTREL_INLINE float pair_order(const A* a, const B* b) {
    return Lanes::sum_pair(Step::template pair_terms<Lanes>(Lanes::load(a), Lanes::load(b)));
}

// The kernels of one family on one path, in the table's width order (64, 128, 256, 512). Never inlined:
// the builders call the same machine code as the entry points, as the core's builders call its kernels.
template <class Path, template <class> class StepOf>
struct DenseKernels {
    using Step = StepOf<Path>;
    __attribute__((noinline)) static float k64(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                               int32_t) {
        return pair_order<typename Path::Lanes2, Step>(a + a_offset, b + b_offset);
    }
    __attribute__((noinline)) static float k128(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                                int32_t length) {
        return chunked_order<typename Path::Lanes4, Step>(a + a_offset, b + b_offset, length);
    }
    __attribute__((noinline)) static float k256(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                                int32_t length) {
        return chunked_order<typename Path::Lanes8, Step>(a + a_offset, b + b_offset, length);
    }
    __attribute__((noinline)) static float k512(const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                                                int32_t length) {
        return chunked_order<typename Path::Lanes16, Step>(a + a_offset, b + b_offset, length);
    }
    // The dispatchers' rule, inlined for callers on the same path (the partial-sum builders).
    static OSTREL_INLINE float dispatch(int32_t preferred_width, const float* a, int32_t a_offset, const float* b,
                                        int32_t b_offset, int32_t length) {
        return kernel_of_index(dispatch_width_index(preferred_width, length), a, a_offset, b, b_offset, length);
    }
    // The exported dispatcher: one direct call (a tail jump) to the kernel the rule picks.
    static float dispatcher(int32_t preferred_width, const float* a, int32_t a_offset, const float* b,
                            int32_t b_offset, int32_t length) {
        return dispatch(preferred_width, a, a_offset, b, b_offset, length);
    }
    // The kernel of one width (64, 128, 256, 512); any other width gives NaN and reads nothing.
    static float by_width(int32_t width, const float* a, int32_t a_offset, const float* b, int32_t b_offset,
                          int32_t length) {
        const int32_t k = dense_width_index(width);
        if (k < 0) return __builtin_nanf("");
        return kernel_of_index(k, a, a_offset, b, b_offset, length);
    }
    // The kernel of width index k (kDenseWidths order), called directly.
    static OSTREL_INLINE float kernel_of_index(int32_t k, const float* a, int32_t a_offset, const float* b,
                                               int32_t b_offset, int32_t length) {
        switch (k) {
            case 0:
                return k64(a, a_offset, b, b_offset, length);
            case 1:
                return k128(a, a_offset, b, b_offset, length);
            case 3:
                return k512(a, a_offset, b, b_offset, length);
            default:
                return k256(a, a_offset, b, b_offset, length);
        }
    }
};

template <class Path>
using DotKernels = DenseKernels<Path, DotStep>;
template <class Path>
using SquaredDistanceKernels = DenseKernels<Path, SquaredDistanceStep>;

}  // namespace ostrel_simd::ext
