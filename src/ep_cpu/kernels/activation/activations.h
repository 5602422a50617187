// The parameterised activations (Elu, LeakyRelu, HardSigmoid, HardSwish,
// Selu, ThresholdedRelu, Swish, Silu, Celu, Mish) and the serial SiLU that the
// causal convolution also calls.
//
// Three routes: a Float32 input and output laid out alike (same dims and
// strides, one dense block, apart from each other) run the activation
// library's slice straight on the tensors' memory; a Float64 input is computed
// in double precision; everything else is widened to f32, computed in single
// precision and narrowed into the output's own element type. A Swish with
// alpha exactly 1 is a Silu, and names itself so. Kernels are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::activations {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

enum class ActivationKind : uint32_t {
  Elu = 0, LeakyRelu = 1, HardSigmoid = 2, Selu = 3, ThresholdedRelu = 4, Swish = 5, Silu = 6, Celu = 7, Mish = 8,
  HardSwish = 9,
};
std::string_view kind_name(ActivationKind kind);

// SiLU of the first min(lengths) elements, one after another on the calling
// thread: x / (e + 1) with e = exp(-x) for x >= 0, (x * e) / (e + 1) with
// e = exp(x) otherwise (exp in double, rounded to f32), +0 for -infinity.
void silu_f32_slice(std::span<const float> input, std::span<float> output);

class ActivationKernel final : public tarnel_ep_api::Kernel {
 public:
  ActivationKernel(ActivationKind kind, float p1, float p2) : kind_(kind), p1_(p1), p2_(p2) {}
  ActivationKind kind() const { return kind_; }
  float first() const { return p1_; }
  float second() const { return p2_; }
  // Exactly one input, at least one output (only output 0 is written).
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

  // One element by the kind's f32 (staged) or double formula.
  float apply_f32(float x) const;
  double apply_f64(double x) const;
  // out = the staged f32 formula of in, element by element, over the
  // parallel loops for long slices.
  void apply_staged(std::span<const float> in, std::span<float> out) const;

 private:
  ActivationKind kind_;
  float p1_, p2_;
};

// Each reads its Float attributes ("alpha", "beta", "gamma"); any other kind or
// an absent attribute gives the default. Creation never fails.
class EluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class LeakyReluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class HardSigmoidFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
// HardSwish is x * HardSigmoid(x) with alpha 1/6 and beta 1/2, as the
// operator's own definition expands it, in one pass and with the bits of the
// two nodes it stands for.
class HardSwishFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class SeluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class ThresholdedReluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class SwishFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class SiluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
// An alpha of zero (either sign) is taken as 1.
class CeluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class MishFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::activations
