// Layer normalization: ONNX LayerNormalization (and its com.microsoft twin)
// and the contributed SkipLayerNormalization, which first adds a residual
// skip and an optional bias. Every row of the dims from the axis on is
// centred on its mean and divided by its standard deviation, then scaled and
// shifted. The arithmetic is f32 in a fixed order (sums strictly in element
// order, every operation rounded on its own), so results never depend on the
// CPU or the split: eight rows run at a time as vector lanes, and large
// inputs split their rows over threads. Inputs of any float type are widened,
// outputs narrowed into their own element types (Y straight into a Float32
// output apart from the inputs). Kernels are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/aligned_buffer.h"

namespace tarnel_ep_cpu::kernels::layernorm {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

struct LayerNormResult {
  AlignedBuffer<float> y;   // as long as the input (empty when written elsewhere)
  std::vector<float> mean;  // one per row
  std::vector<float> inv;   // 1 / sqrt(variance + epsilon), one per row
};

// The rows of the dense input x (dims) from the axis on (an axis equal to the
// rank makes every element a row). Texts begin with "LayerNormalization".
// With `into`, Y goes there (x.size() values, apart from every input) and
// the result's y stays empty.
Result<LayerNormResult> layer_norm_dense(std::span<const float> x, std::span<const uint64_t> dims,
                                         std::span<const float> scale, float epsilon,
                                         std::optional<std::span<const float>> bias, int64_t axis,
                                         float* into = nullptr);

// The row computation itself: `rows` rows of `size` values, scale and bias of
// `size` values. y, mean and inv must be sized.
void layer_norm_rows(const float* x, size_t rows, size_t size, const float* scale, const float* bias, float epsilon,
                     float* y, float* mean, float* inv);

class LayerNormKernel final : public tarnel_ep_api::Kernel {
 public:
  LayerNormKernel(int64_t axis, float epsilon) : axis_(axis), epsilon_(epsilon) {}
  int64_t axis() const { return axis_; }
  float epsilon() const { return epsilon_; }
  // X, Scale and the optional B; Y, then the optional mean and inverse
  // standard deviation.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;

 private:
  int64_t axis_;
  float epsilon_;
};

// "axis" (Int, -1), "epsilon" (Float, 1e-5); nothing is validated.
class LayerNormFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::layernorm

namespace tarnel_ep_cpu::kernels::contrib_fused {

class SkipLayerNormKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit SkipLayerNormKernel(float epsilon) : epsilon_(epsilon) {}
  float epsilon() const { return epsilon_; }
  // input, skip (the input's shape), gamma, the optional beta and bias, all of
  // one type among Float32, Float16, BFloat16; Y, then the optional mean,
  // inverse standard deviation and sum.
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;

 private:
  float epsilon_;
};

// "epsilon" (Float, 1e-12).
class SkipLayerNormFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node&, std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::contrib_fused
