// Helpers every shape rule uses: axis normalization and 128-bit extent
// arithmetic (a sum or product of two 64-bit extents is exact in 128 bits
// before it is range-checked).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnel_shape_inference {

using i128 = __int128;

inline constexpr i128 kMaxExtent = INT64_MAX;

// Decimal text of a 128-bit value (the standard streams cannot print one).
inline std::string i128_text(i128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // The magnitude as unsigned, so that the most negative value is safe.
  unsigned __int128 mag = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  std::string digits;
  while (mag) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// A negative axis has the rank added once; the result must lie in [0, rank).
inline std::optional<size_t> normalize_axis(int64_t axis, size_t rank) {
  i128 a = axis;
  if (a < 0) a += static_cast<i128>(rank);
  if (a < 0 || a >= static_cast<i128>(rank)) return std::nullopt;
  return static_cast<size_t>(a);
}

}  // namespace tarnel_shape_inference
