// The channel normalizations of tensors laid out (N, C, spatial...):
// inference BatchNormalization (given per-channel mean and variance),
// InstanceNormalization (statistics per sample and channel) and
// GroupNormalization (per sample and channel group, opset 18 with per-group
// and opset 21 with per-channel scale and bias), and PRelu with its
// unidirectionally broadcast slope. Float32, Float16 and BFloat16 compute in
// f32, Float64 in f64, every operation rounded on its own in a fixed order;
// all operands of one element type. The f32 paths of the channel
// normalizations run eight instance or group statistics at a time as vectors
// (each in its own order) and split large tensors over threads, which changes
// no result. Immutable kernels.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/dtype.h"

namespace tarnel_ep_cpu::kernels::norm_ops {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The compute type of an element type: f32 for the half types, else itself.
template <class T>
using Compute = typename dtype::NumericElem<T>::Acc;

// The view's elements in T's compute type; the view must be of type T (the
// mixed-element-type message otherwise).
template <class T>
Result<std::vector<Compute<T>>> parameter(std::string_view op, const TensorView& view);

// Narrows (half types to nearest even) and stores the values into the output,
// which must be of type T and hold as many elements.
template <class T>
Result<void> write_output(const TensorMut& out, std::span<const Compute<T>> values);

// "{op}: {name} must have shape [{n}], got {dims}" unless dims is exactly [n].
Result<void> require_channel_vector(std::string_view op, std::string_view name, std::span<const uint64_t> dims,
                                    uint64_t n);

class BatchNormKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit BatchNormKernel(float epsilon) : epsilon_(epsilon) {}
  float epsilon() const { return epsilon_; }
  // X, scale, B, input_mean, input_var; exactly one output.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  // Float32 only: the Relu after a BatchNormalization that no convolution
  // took would be a second pass over a tensor that is mostly past the caches.
  bool take_relu(tarnel_ir::DataType output) override;

 private:
  float epsilon_;
  bool relu_ = false;
};

class InstanceNormKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit InstanceNormKernel(float epsilon) : epsilon_(epsilon) {}
  float epsilon() const { return epsilon_; }
  // input, scale, B.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  float epsilon_;
};

class GroupNormKernel final : public tarnel_ep_api::Kernel {
 public:
  GroupNormKernel(int64_t num_groups, float epsilon, bool per_channel_affine)
      : num_groups_(num_groups), epsilon_(epsilon), per_channel_affine_(per_channel_affine) {}
  int64_t num_groups() const { return num_groups_; }
  float epsilon() const { return epsilon_; }
  bool per_channel_affine() const { return per_channel_affine_; }
  // X, scale, bias.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  int64_t num_groups_;
  float epsilon_;
  bool per_channel_affine_;
};

class PReluKernel final : public tarnel_ep_api::Kernel {
 public:
  // X and slope; output 0 of X's dims and element type.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

// "epsilon" (Float, 1e-5); an Int "training_mode" other than 0 fails.
class BatchNormFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class InstanceNormFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};
// Registered for opsets 18 and 21: from 21 scale and bias are per channel
// and a "stash_type" other than 1 fails. "num_groups" must be a positive Int.
class GroupNormFactory final : public tarnel_ep_api::KernelFactory {
 public:
  explicit GroupNormFactory(uint64_t since_version) : since_(since_version) {}
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;

 private:
  uint64_t since_;
};
class PReluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::norm_ops
