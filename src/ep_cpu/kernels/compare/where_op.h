// Where (ONNX, since 1): every output element taken from x where the
// condition is true (any non-zero byte) and from y where it is false, the
// three operands each broadcast one way to the output's dims. Elements are
// selected whole by their byte width, so every fixed-width type is served;
// NaN payloads and signed zeros pass bit for bit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::where_op {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// One element stride per output axis for reading an operand of `operand`
// dims at the output's positions: 0 where it repeats, its own row-major
// stride where the extents agree. Axes are aligned at the end; operand axes
// beyond the output's rank must be 1, or the operand would be cut down.
Result<std::vector<uint64_t>> effective_strides(std::span<const uint64_t> operand, std::span<const uint64_t> output);

class WhereKernel final : public tarnel_ep_api::Kernel {
 public:
  // Inputs condition (Bool), x and y; output 0 of x's and y's type.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

class WhereFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::where_op
