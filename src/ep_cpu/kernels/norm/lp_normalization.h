// LpNormalization: every slice along one axis divided by its L1 or L2 norm,
// the divisor never below the smallest normal number of the computing
// precision (f32 for Float32, Float16, BFloat16; f64 for Float64). Output of
// the input's dims and element type, through any strides. Serial; immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::lp_normalization {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class LpNormalizationKernel final : public tarnel_ep_api::Kernel {
 public:
  LpNormalizationKernel(int64_t axis, uint8_t p) : axis_(axis), p_(p) {}
  int64_t axis() const { return axis_; }
  uint8_t p() const { return p_; }
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  int64_t axis_;
  uint8_t p_;
};

// "p": an Int must be 1 or 2 (default 2); "axis" (Int, -1).
class LpNormalizationFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::lp_normalization
