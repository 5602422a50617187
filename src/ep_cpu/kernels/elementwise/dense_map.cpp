/*
 * Decides whether two tensors can be walked as flat arrays, testing layout and memory first, then
 * element widths, then byte ranges.
 */
#include "ep_cpu/kernels/elementwise/dense_map.h"

namespace tarnel_ep_cpu::kernels::elementwise {

namespace {

bool host_dense(const TensorView& v) {
  return v.validate() && v.is_contiguous() && v.backing.kind == tarnel_ep_api::TensorBacking::Kind::Host &&
         v.device.device_type.is_host_accessible() && v.data != nullptr;
}

}  // namespace

bool dense_map_fits(const TensorView& x, const TensorMut& y, uint64_t in_width, uint64_t out_width) {
  if (!host_dense(x) || !host_dense(y.as_view()) || x.numel() != y.numel()) return false;
  if (tarnel_ir::element_width(x.dtype) != in_width || tarnel_ir::element_width(y.dtype) != out_width) return false;
  const auto a = reinterpret_cast<uintptr_t>(x.bytes()), b = reinterpret_cast<uintptr_t>(y.bytes());
  const uint64_t n = x.numel();
  if (a == b && in_width == out_width) return true;
  // The ranges may touch but not cross: with n = 10, both widths 4 and x at 1000, y may start from
  // 1040 up or from 960 down.
  return a + n * in_width <= b || b + n * out_width <= a;
}

}  // namespace tarnel_ep_cpu::kernels::elementwise
