// f32 values by their bits, NaN and infinity, and the spacing of f32 values
// at a point: the vocabulary of the tests that hold vector math to its scalar
// rules.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ep_cpu/cpu_features.h"

namespace tarnel_test {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

inline float from_bits(uint32_t b) { return std::bit_cast<float>(b); }
inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Spacing of f32 values at |ref| (2^-149 in the subnormal range).
inline double ulp_at(double ref) {
  const double a = std::fabs(ref);
  if (a < 0x1p-126) return 0x1p-149;
  int e = 0;
  std::frexp(a, &e);
  return std::ldexp(1.0, e - 24);
}

}  // namespace tarnel_test

#define SKIP_WITHOUT_AVX2_FMA()                                                                    \
  if (!::tarnel_ep_cpu::supports(::tarnel_ep_cpu::kAvx2 | ::tarnel_ep_cpu::kFma))                   \
    GTEST_SKIP() << "CPU lacks AVX2 and FMA";                                                      \
  static_assert(true)
