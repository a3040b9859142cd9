// The neon path's backend (aarch64 Advanced SIMD, part of every aarch64 CPU): the 16 lanes of a 512-bit
// order in four float32x4_t (lanes 0-3, 4-7, 8-11, 12-15), the 8 lanes of a 256-bit order in two, the
// two of the 64-bit order in one float32x2_t, and each step applied with the core's operand order. The
// interface is the one described in lanes16_avx512.h.
//   vfmaq_f32(acc, a, b)  FMLA   acc + a * b with one rounding: the bits of vfmadd231ps for every
//                                non-NaN result (IEEE fused multiply-add, round to nearest even)
//   vaddq_f32 / vsubq_f32 FADD / FSUB, one rounding each
// Latency on Neoverse N1/V1: FMLA 4 cycles, 2 per cycle; so one chain of four FMLAs per 16-lane chunk
// costs the same 4-cycle step as one 512-bit FMA.
// Every non-NaN result is the x86 one whatever the operand order (IEEE addition and multiplication are
// commutative; GCC does swap the operands of vaddq_f32). NaN payloads follow the ARM rules instead (a
// signalling NaN wins over a quiet one, the addend wins a fused step, the default NaN is positive): the
// entry points recompute every NaN output on the scalar path, which follows the x86 rules, so the
// library's payloads are the x86 ones too.
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ext/backends/rcp14.h"
#include "ext/backends/scalar_steps.h"
#include "ext/orders/elements.h"
#include "internal/isa.h"
#include "ext/backends/exact_neon.h"
#include "ostrel_simd_ext.h"

namespace ostrel_simd::ext::neon {

// 16-bit elements widened exactly as they load: f16 by FCVTL, bf16 by USHLL #16 (each element into the
// upper half of its 32-bit lane).
OSTREL_INLINE float32x4_t widen_f32x4(uint16x4_t u16x4, const F16*) {
    return vcvt_f32_f16(vreinterpret_f16_u16(u16x4));
}
OSTREL_INLINE float32x4_t widen_f32x4(uint16x4_t u16x4, const BF16*) {
    return vreinterpretq_f32_u32(vshll_n_u16(u16x4, 16));
}
template <class E>
OSTREL_INLINE float32x4_t load_widened_f32x4(const E* p) {
    return widen_f32x4(vld1_u16(reinterpret_cast<const uint16_t*>(p)), p);
}

// The two-element kernels: exactly two floats (LDR d), each term rounded, then t1 + t0.
struct F32x2 {
    using Vector = float32x2_t;
    static OSTREL_INLINE Vector load(const float* p) { return vld1_f32(p); }
    template <class E>
    static OSTREL_INLINE Vector load(const E* p) {  // exactly two elements (LDR s)
        uint32_t u;
        std::memcpy(&u, p, sizeof u);
        return vget_low_f32(widen_f32x4(vreinterpret_u16_u32(vdup_n_u32(u)), p));
    }
    static OSTREL_INLINE Vector mul(Vector a, Vector b) { return vmul_f32(a, b); }
    static OSTREL_INLINE Vector sub(Vector a, Vector b) { return vsub_f32(a, b); }
    static OSTREL_INLINE float sum_pair(Vector t) { return vget_lane_f32(t, 1) + vget_lane_f32(t, 0); }
};

struct F32x4 {
    using Vector = float32x4_t;
    static constexpr int32_t kLanes = 4;
    static OSTREL_INLINE Vector load(const float* p) { return vld1q_f32(p); }
    template <class E>
    static OSTREL_INLINE Vector load(const E* p) { return load_widened_f32x4(p); }
    static OSTREL_INLINE Vector zero() { return vdupq_n_f32(0.0f); }
    static OSTREL_INLINE Vector fmadd(Vector a, Vector b, Vector acc) { return vfmaq_f32(acc, a, b); }
    static OSTREL_INLINE Vector sub(Vector a, Vector b) { return vsubq_f32(a, b); }
    // 0 + acc0 + acc1 + acc2 + acc3, in lane order (the starting zero turns an all -0.0 sum into +0.0).
    static OSTREL_INLINE float reduce(Vector acc) {
        float sum = 0.0f;
        sum = sum + vgetq_lane_f32(acc, 0);
        sum = sum + vgetq_lane_f32(acc, 1);
        sum = sum + vgetq_lane_f32(acc, 2);
        return sum + vgetq_lane_f32(acc, 3);
    }
};

struct F32x8 {
    struct Vector {
        float32x4_t lanes0, lanes4;  // lanes 0-3, 4-7
    };
    static constexpr int32_t kLanes = 8;
    static OSTREL_INLINE Vector load(const float* p) { return {vld1q_f32(p), vld1q_f32(p + 4)}; }
    template <class E>
    static OSTREL_INLINE Vector load(const E* p) { return {load_widened_f32x4(p), load_widened_f32x4(p + 4)}; }
    static OSTREL_INLINE Vector zero() { return {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)}; }
    static OSTREL_INLINE Vector fmadd(Vector a, Vector b, Vector acc) {
        return {vfmaq_f32(acc.lanes0, a.lanes0, b.lanes0), vfmaq_f32(acc.lanes4, a.lanes4, b.lanes4)};
    }
    static OSTREL_INLINE Vector sub(Vector a, Vector b) {
        return {vsubq_f32(a.lanes0, b.lanes0), vsubq_f32(a.lanes4, b.lanes4)};
    }
    // 0 + acc0 + ... + acc7, in lane order.
    static OSTREL_INLINE float reduce(Vector acc) {
        const float low = F32x4::reduce(acc.lanes0);
        float sum = low + vgetq_lane_f32(acc.lanes4, 0);
        sum = sum + vgetq_lane_f32(acc.lanes4, 1);
        sum = sum + vgetq_lane_f32(acc.lanes4, 2);
        return sum + vgetq_lane_f32(acc.lanes4, 3);
    }
};

struct F32x16 {
    struct Vector {
        float32x4_t lanes0, lanes4, lanes8, lanes12;
    };
    static constexpr int32_t kLanes = 16;
    static OSTREL_INLINE Vector load(const float* p) {
        return {vld1q_f32(p), vld1q_f32(p + 4), vld1q_f32(p + 8), vld1q_f32(p + 12)};
    }
    template <class E>
    static OSTREL_INLINE Vector load(const E* p) {
        return {load_widened_f32x4(p), load_widened_f32x4(p + 4), load_widened_f32x4(p + 8),
                load_widened_f32x4(p + 12)};
    }
    static OSTREL_INLINE Vector zero() {
        const float32x4_t z = vdupq_n_f32(0.0f);
        return {z, z, z, z};
    }
    static OSTREL_INLINE Vector fmadd(Vector a, Vector b, Vector acc) {
        return {vfmaq_f32(acc.lanes0, a.lanes0, b.lanes0), vfmaq_f32(acc.lanes4, a.lanes4, b.lanes4),
                vfmaq_f32(acc.lanes8, a.lanes8, b.lanes8), vfmaq_f32(acc.lanes12, a.lanes12, b.lanes12)};
    }
    static OSTREL_INLINE Vector sub(Vector a, Vector b) {
        return {vsubq_f32(a.lanes0, b.lanes0), vsubq_f32(a.lanes4, b.lanes4), vsubq_f32(a.lanes8, b.lanes8),
                vsubq_f32(a.lanes12, b.lanes12)};
    }
    // The halving tree, no starting zero:
    //   t_k = acc_(k+8) + acc_k (k < 8); u_k = t_(k+4) + t_k (k < 4); w0 = u2 + u0, w1 = u3 + u1; w0 + w1.
    static OSTREL_INLINE float reduce(Vector acc) {
        const float32x4_t t0 = vaddq_f32(acc.lanes8, acc.lanes0);   // t0..t3
        const float32x4_t t4 = vaddq_f32(acc.lanes12, acc.lanes4);  // t4..t7
        const float32x4_t u = vaddq_f32(t4, t0);
        const float32x2_t w = vadd_f32(vget_high_f32(u), vget_low_f32(u));  // {u2 + u0, u3 + u1}
        return vget_lane_f32(w, 0) + vget_lane_f32(w, 1);
    }
    static OSTREL_INLINE Vector add(Vector acc, Vector v) {
        return {vaddq_f32(acc.lanes0, v.lanes0), vaddq_f32(acc.lanes4, v.lanes4), vaddq_f32(acc.lanes8, v.lanes8),
                vaddq_f32(acc.lanes12, v.lanes12)};
    }

    // Lane j = (i + j) * cluster_count + codes[j], 32-bit wrapping (MUL and MLA wrap like vpmulld).
    struct Index {
        int32x4_t lanes0, lanes4, lanes8, lanes12;
    };
    static OSTREL_INLINE Index code_index(int32_t i, int32_t cluster_count, const uint8_t* codes) {
        const uint8x16_t codes_u8x16 = vld1q_u8(codes);
        const uint16x8_t low_u16x8 = vmovl_u8(vget_low_u8(codes_u8x16));
        const uint16x8_t high_u16x8 = vmovl_u8(vget_high_u8(codes_u8x16));
        static constexpr uint32_t kLaneSteps[4] = {0, 1, 2, 3};
        const uint32x4_t first_u32x4 = vaddq_u32(vdupq_n_u32(static_cast<uint32_t>(i)), vld1q_u32(kLaneSteps));
        const uint32x4_t k_u32x4 = vdupq_n_u32(static_cast<uint32_t>(cluster_count));
        const auto lane_index = [&](uint16x4_t codes_u16x4, uint32_t lane) {
            const uint32x4_t subspace_u32x4 = vaddq_u32(first_u32x4, vdupq_n_u32(lane));
            return vreinterpretq_s32_u32(vmlaq_u32(vmovl_u16(codes_u16x4), subspace_u32x4, k_u32x4));
        };
        return {lane_index(vget_low_u16(low_u16x8), 0), lane_index(vget_high_u16(low_u16x8), 4),
                lane_index(vget_low_u16(high_u16x8), 8), lane_index(vget_high_u16(high_u16x8), 12)};
    }
    // No gather instruction: 16 scalar loads (LDR s, sign-extended 32-bit index), each into its lane.
    static OSTREL_INLINE float32x4_t gather4(const float* table, int32x4_t index) {
        float32x4_t r = vdupq_n_f32(0.0f);
        r = vsetq_lane_f32(table[vgetq_lane_s32(index, 0)], r, 0);
        r = vsetq_lane_f32(table[vgetq_lane_s32(index, 1)], r, 1);
        r = vsetq_lane_f32(table[vgetq_lane_s32(index, 2)], r, 2);
        return vsetq_lane_f32(table[vgetq_lane_s32(index, 3)], r, 3);
    }
    static OSTREL_INLINE Vector gather(const float* table, Index index) {
        return {gather4(table, index.lanes0), gather4(table, index.lanes4), gather4(table, index.lanes8),
                gather4(table, index.lanes12)};
    }

    // The bulk scorers' lane-wise steps.
    static OSTREL_INLINE Vector broadcast(float x) {
        const float32x4_t v = vdupq_n_f32(x);
        return {v, v, v, v};
    }
    static OSTREL_INLINE void store(float* p, Vector v) {
        vst1q_f32(p, v.lanes0);
        vst1q_f32(p + 4, v.lanes4);
        vst1q_f32(p + 8, v.lanes8);
        vst1q_f32(p + 12, v.lanes12);
    }
    static OSTREL_INLINE Vector mul(Vector a, Vector b) {
        return {vmulq_f32(a.lanes0, b.lanes0), vmulq_f32(a.lanes4, b.lanes4), vmulq_f32(a.lanes8, b.lanes8),
                vmulq_f32(a.lanes12, b.lanes12)};
    }
    static OSTREL_INLINE Vector div(Vector a, Vector b) {
        return {vdivq_f32(a.lanes0, b.lanes0), vdivq_f32(a.lanes4, b.lanes4), vdivq_f32(a.lanes8, b.lanes8),
                vdivq_f32(a.lanes12, b.lanes12)};
    }
    // FSQRT: correctly rounded, no errno.
    static OSTREL_INLINE Vector sqrt(Vector a) {
        return {vsqrtq_f32(a.lanes0), vsqrtq_f32(a.lanes4), vsqrtq_f32(a.lanes8), vsqrtq_f32(a.lanes12)};
    }
    // No 14-bit reciprocal instruction (FRECPE gives 8 bits): the portable emulation, lane by lane.
    static OSTREL_INLINE Vector rcp14(Vector a) {
        float lanes[16];
        store(lanes, a);
        for (float& x : lanes) x = rcp14_f32(x);
        return load(lanes);
    }
};

// The bulk scorers' saturating u16 sums: neighbour j in lane j % 8 of register j / 8. No 256-entry
// table lookup instruction (TBL reads at most 64 bytes), so each neighbour's entry is a scalar load
// (LDRB code, LDRH entry: the table may sit at any byte address); UQADD saturates at 65535 like
// vpaddusw.
struct BulkSums {
    struct Sums {
        uint16x8_t lanes[4];
    };
    template <size_t kSets>
    static OSTREL_INLINE void accumulate(const uint8_t* code_blocks, int32_t subspace_count,
                                         const uint16_t* const (&tables)[kSets], Sums (&sums)[kSets]) {
        for (size_t s = 0; s < kSets; ++s)
            for (uint16x8_t& l : sums[s].lanes) l = vdupq_n_u16(0);
        for (int32_t m = 0; m < subspace_count; ++m) {
            const uint8_t* const block = code_blocks + 32 * static_cast<ptrdiff_t>(m);
            for (size_t s = 0; s < kSets; ++s) {
                const unsigned char* const table =
                    reinterpret_cast<const unsigned char*>(tables[s]) + 512 * static_cast<ptrdiff_t>(m);
                uint16_t entries[32];
                for (size_t j = 0; j < 32; ++j) std::memcpy(&entries[j], table + 2 * block[j], sizeof entries[j]);
                for (size_t q = 0; q < 4; ++q) sums[s].lanes[q] = vqaddq_u16(sums[s].lanes[q], vld1q_u16(entries + 8 * q));
            }
        }
    }
    // Lanes 16 half .. 16 half + 15 as floats (exact: UXTL, UCVTF).
    static OSTREL_INLINE F32x16::Vector to_f32(const Sums& sums, int half) {
        const uint16x8_t low = sums.lanes[2 * half], high = sums.lanes[2 * half + 1];
        return {vcvtq_f32_u32(vmovl_u16(vget_low_u16(low))), vcvtq_f32_u32(vmovl_u16(vget_high_u16(low))),
                vcvtq_f32_u32(vmovl_u16(vget_low_u16(high))), vcvtq_f32_u32(vmovl_u16(vget_high_u16(high)))};
    }
};

struct Path : ScalarSteps {
    static constexpr int32_t kId = OSTREL_EXT_PATH_NEON;
    using Lanes2 = F32x2;
    using Lanes4 = F32x4;
    using Lanes8 = F32x8;
    using Lanes16 = F32x16;
    using BulkSums = neon::BulkSums;
    using Bytes = neon::Bytes;
    using Bits = neon::Bits;
};

}  // namespace ostrel_simd::ext::neon
