// Decoding of fuzzer bytes into arguments that stay within each function's documented preconditions,
// buffers sized exactly to what a call may read (so AddressSanitizer flags one byte beyond), and the
// bit-exact verdict shared by all fuzz targets.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/bits.h"

namespace ostrel_fuzz {

using ostrel_test::bits;
using ostrel_test::from_bits;

// How the floats of one input are drawn.
//   kRaw:   any 32-bit pattern (NaN payloads, infinities, subnormals, huge and tiny exponents);
//   kMixed: full 24-bit mantissas over exponents 2^-12 .. 2^12, where every rounding step shows in the
//           result bits, with about 2% specials (signed zeros, subnormals, infinities, NaN, range ends,
//           1 + 2^-12 whose square tells a fused step from a rounded one).
enum class FloatMode { kRaw, kMixed };

class Input {
  public:
    Input(const uint8_t* data, size_t size) : in_(data, size) {
        mode_ = (in_.ConsumeIntegral<uint8_t>() & 3) == 0 ? FloatMode::kRaw : FloatMode::kMixed;
    }

    template <class T>
    T integer(T lo, T hi) { return in_.ConsumeIntegralInRange<T>(lo, hi); }
    bool flag() { return in_.ConsumeBool(); }
    uint8_t byte() { return in_.ConsumeIntegral<uint8_t>(); }
    size_t remaining() { return in_.remaining_bytes(); }

    template <class T, size_t n>
    T pick(const T (&values)[n]) { return in_.PickValueInArray(values); }

    float value() { return decode(in_.ConsumeIntegral<uint32_t>()); }

    // The float that 32 bits stand for in this input's mode (also used for generated filler values).
    float decode(uint32_t u) const {
        if (mode_ == FloatMode::kRaw) return from_bits(u);
        const uint32_t sign = u & 0x80000000u, mantissa = u & 0x007fffffu, selector = (u >> 23) & 0xffu;
        if (selector >= 250) {
            switch (mantissa % 8) {
                case 0: return from_bits(sign);                               // +-0
                case 1: return from_bits(sign | mantissa | 1u);               // subnormal
                case 2: return from_bits(sign | 0x7f800000u);                 // +-inf
                case 3: return from_bits(sign | 0x7fc00000u | (mantissa >> 3));  // NaN, some payload
                case 4: return from_bits(sign | 0x00800000u);                 // smallest normal
                case 5: return from_bits(sign | 0x7f7fffffu);                 // largest finite
                case 6: return from_bits(sign | 0x3f800800u);                 // 1 + 2^-12
                default: return from_bits(sign | 0x3f800000u);                // 1
            }
        }
        return from_bits(sign | ((115u + selector % 25u) << 23) | mantissa);
    }

  private:
    FuzzedDataProvider in_;
    FloatMode mode_;
};

// A heap array of exactly n elements (never null, also for n = 0), so AddressSanitizer reports a
// read one element past either end.
template <class T>
class Buffer {
  public:
    explicit Buffer(size_t n) : size_(n), data_(new T[n]()) {}
    T* data() const { return data_.get(); }
    size_t size() const { return size_; }
    T& operator[](size_t i) const { return data_[i]; }

  private:
    size_t size_;
    std::unique_ptr<T[]> data_;
};

inline Buffer<float> consume_floats(Input& in, size_t n) {
    Buffer<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = in.value();
    return v;
}

// An int32 element offset with the pointer that makes element `offset` the first element of `buffer`:
// the library forms buffer - offset + offset. The pointer is formed through integers, so the harness
// itself does no out-of-range pointer arithmetic.
template <class T>
T* shifted_base(T* buffer, int32_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(buffer) - static_cast<uintptr_t>(static_cast<intptr_t>(offset)) * sizeof(T));
}

// Whether the CPU has AVX-512 F/DQ/CD/BW/VL; when it has not, `line` goes to stderr.
inline bool has_avx512_else_say(const char* line) {
    const bool has = ostrel_test::cpu_has_avx512();
    if (!has) std::fputs(line, stderr);
    return has;
}

inline bool cpu_has_avx512() {
    static const bool has = has_avx512_else_say("CPU lacks AVX-512 F/DQ/CD/BW/VL: the 512-bit functions are not fuzzed\n");
    return has;
}

// For a target whose every function needs AVX-512: false on a CPU without it, after one line
// "skipped: <reason>" on stderr, which fuzz/run.sh reports instead of "ok".
inline bool avx512_or_skip() {
    static const bool has =
        has_avx512_else_say("skipped: CPU lacks AVX-512 F/DQ/CD/BW/VL, which every function of this target needs\n");
    return has;
}

[[noreturn]] inline void mismatch(const char* what, float want, float got) {
    std::fprintf(stderr, "MISMATCH %s: reference %a (0x%08x), library %a (0x%08x)\n", what, static_cast<double>(want),
                 bits(want), static_cast<double>(got), bits(got));
    std::abort();
}

inline void expect_same(const char* what, float want, float got) {
    if (!ostrel_test::same_bits_or_nan(want, got)) mismatch(what, want, got);
}

}  // namespace ostrel_fuzz
