// Dropout (ONNX, since 13 and 22) in its inference form: the output is a copy
// of the input and the optional mask is all true. Training with a non-zero
// ratio is refused, since no portable random stream is defined for it; every
// accepted call is deterministic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::dropout {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The flag of a training_mode input: a Bool scalar ("Dropout: training_mode
// must be a Bool scalar, got {type}{dims}").
Result<bool> read_training_mode(const TensorView& view);

class DropoutKernel final : public tarnel_ep_api::Kernel {
 public:
  // Inputs data, optional ratio, optional training_mode; outputs the copy and
  // the optional mask. Every check runs before the first write.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t input) const override { return input == 0; }
};

class DropoutFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::dropout
