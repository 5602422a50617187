// Expand (ONNX, since 1): the input broadcast to the output's extents. The
// shape operand is not read; the host's shape strategy has already turned it
// into the output's extents. Elements move as bytes, so every fixed-width
// element type is served, but only into an output of the input's own type.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::expand {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The element stride per output axis at which a dense input of `input` dims
// reads as broadcast to `output` (0 on repeated axes). Axes are aligned at the
// end; leading input axes beyond the output's rank must be 1. Fails with
// "Expand: input shape {in} not broadcastable to {out}".
Result<std::vector<uint64_t>> expand_strides(std::span<const uint64_t> input, std::span<const uint64_t> output);

class ExpandKernel final : public tarnel_ep_api::Kernel {
 public:
  // Inputs data and shape, at least one output; only output 0 is written.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

class ExpandFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::expand
