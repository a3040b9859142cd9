// What the many-per-call tests share: the comparison with the single call.
// Exact bits, NaN payloads included, except where two NaN payloads can meet inside one score (its
// inputs hold two NaNs, or a NaN and an infinity or a value that overflows into one, which can make
// the default NaN) on the avx2 and avx512 paths: there the single call's payload depends on which
// operand of a commutative step its compiled code takes first (the core's own code mixes both
// orders), and the many functions give a NaN, not necessarily that one. The scalar path spells out
// every NaN rule and stays exact.
#pragma once

#include <cmath>
#include <cstdio>

#include "ext_support.h"

namespace ostrel_ext_test {

inline constexpr float kSentinel = 12345.0f;  // fills every output slot a call must not write

// Whether two NaN payloads can meet among these inputs.
class PayloadMeeting {
  public:
    void add(const float* x, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            nans_ += std::isnan(x[i]) ? 1 : 0;
            infinities_ += std::fabs(x[i]) >= 0x1p60f ? 1 : 0;  // infinite, or overflows in a product
        }
    }
    void add(float x) { add(&x, 1); }
    bool possible() const { return nans_ >= 2 || (nans_ >= 1 && infinities_ >= 1); }

  private:
    int64_t nans_ = 0, infinities_ = 0;
};

inline ::testing::AssertionResult same_as_single(float want, float got, const PayloadMeeting& inputs) {
    const bool any_nan = inputs.possible() && ostrel_ext_path() != OSTREL_EXT_PATH_SCALAR;
    if (bits(want) == bits(got) || (any_nan && std::isnan(want) && std::isnan(got)))
        return ::testing::AssertionSuccess();
    char text[96];
    std::snprintf(text, sizeof text, "single call %a (0x%08x), many %a (0x%08x)", static_cast<double>(want), bits(want),
                  static_cast<double>(got), bits(got));
    return ::testing::AssertionFailure() << text;
}

// For inputs without NaN meetings.
inline ::testing::AssertionResult same_bits(float want, float got) {
    return same_as_single(want, got, PayloadMeeting{});
}

}  // namespace ostrel_ext_test
