// Slice (ONNX, since 1), in its input form: data, starts, ends and the
// optional axes and steps arrive as Int64 or Int32 tensors (an opset-1 node,
// which carries them as attributes, fails the input count). The selection is
// one plan per input axis; execute copies it as whole trailing blocks, the
// view form describes it as a strided view of the input. Elements move as
// bytes, so every fixed-width element type is served.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::slice {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The selection along one axis: `count` indices start, start + step, ...
// An axis the slice does not name selects everything (0, 1, extent).
struct SliceAxisPlan {
  int64_t start = 0;
  int64_t step = 1;
  int64_t count = 0;
  bool operator==(const SliceAxisPlan&) const = default;
};

struct AxesSteps {
  std::vector<int64_t> axes, steps;
};

// The given axes, else 0 .. starts_len - 1; the given steps, else all 1.
AxesSteps slice_axes_steps(size_t starts_len, std::optional<std::vector<int64_t>> axes,
                           std::optional<std::vector<int64_t>> steps);

// One plan per input axis; an axis named twice takes its last entry. Starts
// and ends are clamped to the axis, so any 64-bit value is accepted. Fails
// with "Slice: starts/ends/axes/steps length mismatch", "Slice: axis {a} out
// of range for rank {r}" or "Slice: step must be non-zero".
Result<std::vector<SliceAxisPlan>> slice_plan(std::span<const uint64_t> extents, std::span<const int64_t> starts,
                                              std::span<const int64_t> ends, std::span<const int64_t> axes,
                                              std::span<const int64_t> steps);

class SliceKernel final : public tarnel_ep_api::Kernel {
 public:
  // 3 to 5 inputs, at least one output; only output 0 is written.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  // Output 0 as a strided view of input 0 when the plan builds and selects at
  // least one element on every axis; never an error.
  std::optional<std::vector<tarnel_ep_api::OutputView>> view_outputs(
      std::span<const TensorView> inputs, std::span<const tarnel_ep_api::TensorMetadata> output_hints,
      size_t num_outputs) const override;
  bool may_produce_views() const override { return true; }
  bool supports_strided_input(size_t) const override { return true; }
};

class SliceFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::slice
