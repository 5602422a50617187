// Shared pieces of the selection kernels (NonZero, ArgMax/ArgMin, Clip, TopK,
// NonMaxSuppression): the axis normaliser, and the IEEE 754 total order on
// floating values used wherever values are ranked.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "ep_api/error.h"
#include "ir/half.h"

namespace tarnel_ep_cpu::kernels::selection {

// axis + rank for a negative axis, else axis, when it lies in [0, rank);
// otherwise "{op}: axis out of range". A rank-0 input always fails.
tarnel_ep_api::Result<uint64_t> axis(std::string_view op, int64_t axis, uint64_t rank);

// Sort keys whose signed order is the IEEE 754 total order: the bit pattern as
// a signed integer, its low bits inverted when the sign bit is set. So
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN, NaNs ordered by payload.
inline int32_t total_order_key(float v) {
  const int32_t b = std::bit_cast<int32_t>(v);
  return b < 0 ? b ^ 0x7FFFFFFF : b;
}
inline int64_t total_order_key(double v) {
  const int64_t b = std::bit_cast<int64_t>(v);
  return b < 0 ? b ^ 0x7FFFFFFFFFFFFFFF : b;
}
// Half types rank by their own bits, the same order as their exact widening.
inline int32_t total_order_key(tarnel_ir::f16 v) {
  const int32_t b = static_cast<int16_t>(v.bits);
  return b < 0 ? b ^ 0x7FFF : b;
}
inline int32_t total_order_key(tarnel_ir::bf16 v) {
  const int32_t b = static_cast<int16_t>(v.bits);
  return b < 0 ? b ^ 0x7FFF : b;
}

}  // namespace tarnel_ep_cpu::kernels::selection
