// Scalar models of the dense kernels that follow their exact order: lanes as arrays, the chunk loop,
// the named reduction, then the tail fused into the reduced sum. Built with -ffp-contract=off and no
// SIMD flags, so every a * b written here is a rounded multiply and std::fmaf is the only fused step.
#pragma once

#include <cmath>
#include <cstdint>

namespace ostrel_ref {

struct Dot {
    static float step(float acc, float a, float b) { return std::fmaf(a, b, acc); }
    static float pair_term(float a, float b) { return a * b; }
};

struct SquaredDistance {
    static float step(float acc, float a, float b) {
        const float d = a - b;
        return std::fmaf(d, d, acc);
    }
    static float pair_term(float a, float b) {
        const float d = a - b;
        return d * d;
    }
};

// t_k = acc_(k+8) + acc_k; u_k = t_(k+4) + t_k; w0 = u2 + u0, w1 = u3 + u1; w0 + w1.
inline float sum_halving16(const float* acc) {
    float t[8], u[4];
    for (int k = 0; k < 8; ++k) t[k] = acc[k + 8] + acc[k];
    for (int k = 0; k < 4; ++k) u[k] = t[k + 4] + t[k];
    const float w0 = u[2] + u[0];
    const float w1 = u[3] + u[1];
    return w0 + w1;
}

inline float sum_sequential(const float* acc, int lanes) {
    float s = 0.0f;
    for (int l = 0; l < lanes; ++l) s = s + acc[l];
    return s;
}

// Two-element kernel: terms rounded one by one, then term1 + term0.
template <class Op>
float pair(const float* a, int32_t a_offset, const float* b, int32_t b_offset) {
    const float t0 = Op::pair_term(a[a_offset], b[b_offset]);
    const float t1 = Op::pair_term(a[a_offset + 1], b[b_offset + 1]);
    return t1 + t0;
}

// Chunked kernel of `lanes` = 4, 8 or 16.
template <class Op>
float chunked(const float* a, int32_t a_offset, const float* b, int32_t b_offset, int32_t n, int lanes) {
    a += a_offset;
    b += b_offset;
    float sum = 0.0f;
    int32_t i = 0;
    if (n >= lanes) {
        float acc[16] = {};
        const int32_t whole = n - n % lanes;
        for (; i < whole; i += lanes)
            for (int l = 0; l < lanes; ++l) acc[l] = Op::step(acc[l], a[i + l], b[i + l]);
        sum = lanes == 16 ? sum_halving16(acc) : sum_sequential(acc, lanes);
    }
    for (; i < n; ++i) sum = Op::step(sum, a[i], b[i]);
    return sum;
}

// The width the dispatchers pick: 64 (two-element), 128, 256 or 512.
inline int dispatch_width(int32_t preferred_width, int32_t length) {
    if (length == 2) return 64;
    if (length <= 7) return 128;
    if (preferred_width == 512 && length >= 16) return 512;
    return 256;
}

template <class Op>
float kernel(int width, const float* a, int32_t a_offset, const float* b, int32_t b_offset, int32_t length) {
    if (width == 64) return pair<Op>(a, a_offset, b, b_offset);
    return chunked<Op>(a, a_offset, b, b_offset, length, width / 32);
}

template <class Op>
float dispatch(int32_t preferred_width, const float* a, int32_t a_offset, const float* b, int32_t b_offset,
               int32_t length) {
    return kernel<Op>(dispatch_width(preferred_width, length), a, a_offset, b, b_offset, length);
}

}  // namespace ostrel_ref
