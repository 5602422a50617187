// The fused com.microsoft GELU kernels: BiasGelu (erf GELU of X plus a bias
// repeated along the last dim), FastGelu (tanh GELU, optional such bias) and
// QuickGelu (x * sigmoid(alpha x)), with the two input checks the fused
// kernels share. All compute in single precision on the activation library's
// slices; only Float32, Float16 and BFloat16 are taken, every present input
// and every output of one type. Kernels are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::contrib_fused {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The row length a bias of `bias_count` elements serves: the input's last
// extent, which the count must equal ("{op}: X must have rank at least 1",
// "{op}: bias has {n} elements, expected last dimension {d}").
Result<uint64_t> last_dim_bias(std::string_view op, std::span<const uint64_t> input_dims, uint64_t bias_count);

// Input 0 is Float32, Float16 or BFloat16, and so is every present input and
// every output ("{op}: unsupported dtype {t}; expected Float16, BFloat16, or
// Float32", "{op}: input and output dtypes must all match (got input {t},
// output {u})", naming input 0 and output 0). Needs one input and one output.
Result<void> require_fused_float_dtype(std::string_view op, std::span<const TensorView> inputs,
                                       std::span<const TensorMut> outputs);

class QuickGeluKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit QuickGeluKernel(float alpha) : alpha_(alpha) {}
  float alpha() const { return alpha_; }
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  float alpha_;
};

// X and a bias (two inputs).
class BiasGeluKernel final : public tarnel_ep_api::Kernel {
 public:
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

// X and an optional bias.
class FastGeluKernel final : public tarnel_ep_api::Kernel {
 public:
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

// "alpha" when it is a Float, else 1.702.
class QuickGeluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class BiasGeluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class FastGeluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::contrib_fused
