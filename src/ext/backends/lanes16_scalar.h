// The scalar path's backend: lanes as float arrays, baseline x86-64 (or aarch64) only. The interface is the one
// described in lanes16_avx512.h.
// Every step is written with an explicit NaN rule instead of trusting the compiler's operand order
// (it may swap the operands of a commutative add or multiply) or the C library's fmaf (its NaN choice
// depends on which implementation the loader picks). The rule is the x86 one for the core's operand
// order: the first NaN operand, quieted (bit 22 set); a NaN made from non-NaN operands is the default
// NaN 0xffc00000. The result of every non-NaN case is the correctly rounded one.
// Built only in a translation unit compiled with -march=x86-64 (or -march=armv8-a) and no vectorization.
#pragma once

#include <math.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#include <xmmintrin.h>
#endif

#include "ext/backends/exact_scalar.h"
#include "ext/backends/rcp14.h"
#include "ext/orders/elements.h"
#include "ostrel_simd_ext.h"

namespace ostrel_simd::ext::scalar {

struct Steps {
    static inline float quiet(float x) {
        uint32_t u;
        std::memcpy(&u, &x, sizeof u);
        u |= 0x00400000u;
        std::memcpy(&x, &u, sizeof x);
        return x;
    }
    static inline float default_nan() {
        const uint32_t u = 0xffc00000u;
        float x;
        std::memcpy(&x, &u, sizeof x);
        return x;
    }
    static inline float first_nan(float a, float b) {
        if (a != a) return quiet(a);
        if (b != b) return quiet(b);
        return default_nan();
    }
    static inline float first_nan(float a, float b, float c) {
        if (a != a) return quiet(a);
        if (b != b) return quiet(b);
        if (c != c) return quiet(c);
        return default_nan();
    }
    // ::fmaf, not std::fmaf: no inline copy that another path's translation unit could supply.
    static inline float fused(float a, float b, float c) {
        const float r = ::fmaf(a, b, c);
        return r != r ? first_nan(a, b, c) : r;
    }
    static inline float add(float a, float b) {
        const float r = a + b;
        return r != r ? first_nan(a, b) : r;
    }
    static inline float sub(float a, float b) {
        const float r = a - b;
        return r != r ? first_nan(a, b) : r;
    }
    static inline float mul(float a, float b) {
        const float r = a * b;
        return r != r ? first_nan(a, b) : r;
    }
    static inline float div(float a, float b) {
        const float r = a / b;
        return r != r ? first_nan(a, b) : r;
    }
    // Correctly rounded, no errno: sqrtss on x86-64 (NaN in -> NaN quieted, negative -> default NaN),
    // FSQRT on aarch64 with the same NaN rule applied.
    static inline float sqrt(float a) {
#if defined(__aarch64__)
        const float r = vget_lane_f32(vsqrt_f32(vdup_n_f32(a)), 0);
        return r != r ? first_nan(a, a) : r;
#else
        return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(a)));
#endif
    }
    // libm's sqrtf: a negative input also sets errno = EDOM.
    static inline float libm_sqrt(float a) {
        const float r = ::sqrtf(a);
        return r != r ? first_nan(a, a) : r;
    }
};

template <int32_t W>
struct Lanes {
    static constexpr size_t kSize = static_cast<size_t>(W);
    struct Vector {
        float v[kSize];
    };
    static constexpr int32_t kLanes = W;
    static inline Vector load(const float* p) {
        Vector r;
        std::memcpy(r.v, p, sizeof r.v);
        return r;
    }
    template <class E>
    static inline Vector load(const E* p) {
        Vector r;
        for (int32_t l = 0; l < W; ++l) r.v[l] = widen_f32(p[l]);
        return r;
    }
    static inline Vector zero() { return Vector{}; }
    static inline Vector fmadd(const Vector& a, const Vector& b, const Vector& acc) {
        Vector r;
        for (int32_t l = 0; l < W; ++l) r.v[l] = Steps::fused(a.v[l], b.v[l], acc.v[l]);
        return r;
    }
    static inline Vector mul(const Vector& a, const Vector& b) {
        Vector r;
        for (int32_t l = 0; l < W; ++l) r.v[l] = Steps::mul(a.v[l], b.v[l]);
        return r;
    }
    static inline float sum_pair(const Vector& t) { return Steps::add(t.v[1], t.v[0]); }
    static inline Vector sub(const Vector& a, const Vector& b) {
        Vector r;
        for (int32_t l = 0; l < W; ++l) r.v[l] = Steps::sub(a.v[l], b.v[l]);
        return r;
    }
    static inline Vector add(const Vector& acc, const Vector& v) {
        Vector r;
        for (int32_t l = 0; l < W; ++l) r.v[l] = Steps::add(acc.v[l], v.v[l]);
        return r;
    }
    static inline Vector broadcast(float x) {
        Vector r;
        for (int32_t l = 0; l < W; ++l) r.v[l] = x;
        return r;
    }
    static inline void store(float* p, const Vector& v) { std::memcpy(p, v.v, sizeof v.v); }
    static inline Vector div(const Vector& a, const Vector& b) {
        Vector r;
        for (int32_t l = 0; l < W; ++l) r.v[l] = Steps::div(a.v[l], b.v[l]);
        return r;
    }
    static inline Vector sqrt(const Vector& a) {
        Vector r;
        for (int32_t l = 0; l < W; ++l) r.v[l] = Steps::sqrt(a.v[l]);
        return r;
    }
    static inline Vector rcp14(const Vector& a) {
        Vector r;
        for (int32_t l = 0; l < W; ++l) r.v[l] = rcp14_f32(a.v[l]);
        return r;
    }
    struct Index {
        int32_t v[kSize];
    };
    static inline Index code_index(int32_t i, int32_t cluster_count, const uint8_t* codes) {
        Index r;
        for (int32_t l = 0; l < W; ++l)
            r.v[l] = static_cast<int32_t>(static_cast<uint32_t>(i + l) * static_cast<uint32_t>(cluster_count) +
                                          codes[l]);
        return r;
    }
    static inline Vector gather(const float* table, const Index& index) {
        Vector r;
        for (int32_t l = 0; l < W; ++l) r.v[l] = table[index.v[l]];
        return r;
    }
    // 4 and 8 lanes: 0 + acc0 + acc1 + ... in lane order. 16 lanes: the halving tree
    //   t_k = acc_(k+8) + acc_k; u_k = t_(k+4) + t_k; w0 = u2 + u0, w1 = u3 + u1; w0 + w1.
    static inline float reduce(const Vector& acc) {
        if constexpr (W == 16) {
            float t[8], u[4];
            for (int32_t k = 0; k < 8; ++k) t[k] = Steps::add(acc.v[k + 8], acc.v[k]);
            for (int32_t k = 0; k < 4; ++k) u[k] = Steps::add(t[k + 4], t[k]);
            return Steps::add(Steps::add(u[2], u[0]), Steps::add(u[3], u[1]));
        } else {
            float sum = 0.0f;
            for (int32_t l = 0; l < W; ++l) sum = Steps::add(sum, acc.v[l]);
            return sum;
        }
    }
};

// Saturating u16 sums, one 32-bit sum per neighbour, capped at 65535 after every add.
struct BulkSums {
    struct Sums {
        uint32_t lane[32];
    };
    template <size_t kSets>
    static inline void accumulate(const uint8_t* code_blocks, int32_t subspace_count,
                                  const uint16_t* const (&tables)[kSets], Sums (&sums)[kSets]) {
        for (size_t s = 0; s < kSets; ++s) sums[s] = Sums{};
        for (int32_t m = 0; m < subspace_count; ++m) {
            const uint8_t* const block = code_blocks + 32 * static_cast<ptrdiff_t>(m);
            for (size_t s = 0; s < kSets; ++s) {
                const uint16_t* const table = tables[s] + 256 * static_cast<ptrdiff_t>(m);
                for (size_t j = 0; j < 32; ++j) {
                    uint16_t entry;  // tables may sit at any byte address
                    std::memcpy(&entry, table + block[j], sizeof entry);
                    const uint32_t sum = sums[s].lane[j] + entry;
                    sums[s].lane[j] = sum < 0xFFFFu ? sum : 0xFFFFu;
                }
            }
        }
    }
    static inline Lanes<16>::Vector to_f32(const Sums& sums, int half) {
        Lanes<16>::Vector r;
        for (size_t l = 0; l < 16; ++l) r.v[l] = static_cast<float>(sums.lane[16 * static_cast<size_t>(half) + l]);
        return r;
    }
};

struct Path : Steps {
    static constexpr int32_t kId = OSTREL_EXT_PATH_SCALAR;
    using Lanes2 = Lanes<2>;
    using Lanes4 = Lanes<4>;
    using Lanes8 = Lanes<8>;
    using Lanes16 = Lanes<16>;
    using BulkSums = scalar::BulkSums;
    using Bytes = scalar::Bytes;
    using Bits = scalar::Bits;
};

}  // namespace ostrel_simd::ext::scalar
