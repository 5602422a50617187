// Products and quotients of sizes, for the code that computes buffer
// lengths and for the code that only compares sizes to pick a route.
#pragma once

#include <cstddef>
#include <limits>

#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ir {

// a * b, or a capacity fault when the product does not fit in size_t.
inline size_t checked_mul(size_t a, size_t b) {
  size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) fault(cat("size overflow: ", a, " x ", b));
  return r;
}

// a * b, or the largest size_t when the product does not fit: sizes that only
// pick a route or bound a check, where a product past the range counts as
// infinitely large.
inline size_t sat_mul(size_t a, size_t b) {
  size_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<size_t>::max() : r;
}

inline size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }

}  // namespace tarnel_ir
