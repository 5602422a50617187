// IsInf and IsNaN: one Bool per element, classified on the bits of the
// input's own element type (Float32, Float16, BFloat16, Float64), so nothing
// is rounded on the way. Serial; kernels are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::is_inf {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class IsInfKernel final : public tarnel_ep_api::Kernel {
 public:
  IsInfKernel(bool detect_negative, bool detect_positive) : negative_(detect_negative), positive_(detect_positive) {}
  bool detect_negative() const { return negative_; }
  bool detect_positive() const { return positive_; }
  // One input, at least one output, which must be Bool.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  bool negative_, positive_;
};

// "detect_negative", then "detect_positive": absent is 1; an Int 0 or 1 is
// taken; another kind or value fails creation.
class IsInfFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::is_inf

namespace tarnel_ep_cpu::kernels::is_nan {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class IsNaNKernel final : public tarnel_ep_api::Kernel {
 public:
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

class IsNaNFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::is_nan
