// Gelu of the com.microsoft domain (the erf form) and of ONNX opset 20 (erf,
// or tanh with approximate = "tanh"). Float32, Float16 and BFloat16 run the
// activation library's GELU slices in single precision and reach the output
// directly, in half blocks or staged; Float64 is computed in double precision.
// Both kernels name themselves "Gelu". Immutable after creation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::gelu {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// GELU of one double: 0.5 x (1 + erf(x / sqrt 2)), or with tanh
// 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))); -infinity gives +0.
double erf_gelu_f64(double x);
double tanh_gelu_f64(double x);

class GeluKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit GeluKernel(std::optional<uint64_t> flops) : flops_(flops) {}
  // Exactly one input, at least one output (only output 0 is written).
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  std::optional<uint64_t> estimated_flops() const override { return flops_; }

 private:
  std::optional<uint64_t> flops_;
};

class StdGeluKernel final : public tarnel_ep_api::Kernel {
 public:
  StdGeluKernel(std::optional<uint64_t> flops, bool tanh) : flops_(flops), tanh_(tanh) {}
  bool tanh_form() const { return tanh_; }
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  std::optional<uint64_t> estimated_flops() const override { return flops_; }

 private:
  std::optional<uint64_t> flops_;
  bool tanh_;
};

class GeluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>> input_shapes) const override;
};

// The tanh form only for a String "approximate" reading exactly "tanh";
// anything else is the erf form, never an error.
class StdGeluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::gelu
