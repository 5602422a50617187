// TensorScatter (ONNX, since 24): a copy of a KV-cache tensor into which a
// block of updates is written along one sequence axis, each batch from its own
// write index, either linearly (never past the end) or around a ring buffer.
// Elements move bit for bit, so twelve element types share one byte-level
// path keyed by element width. Stateless.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::tensor_scatter {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The position on the sequence axis of the update element at `offset` of a
// batch written from `write_index`: wrapped by `capacity` when circular, else
// it must stay below the capacity.
Result<uint64_t> resolve_write_position(int64_t write_index, uint64_t offset, uint64_t capacity, bool circular);

// Row-major strides (in elements) of `dims`.
std::vector<uint64_t> contiguous(std::span<const uint64_t> dims);

class TensorScatterKernel final : public tarnel_ep_api::Kernel {
 public:
  TensorScatterKernel(int64_t axis, bool circular) : axis_(axis), circular_(circular) {}
  // Inputs: past_cache (rank >= 2), update (past's dims but on the axis),
  // optional write_indices Int64 [B]. Output 0: present_cache, past's dims.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  int64_t axis() const { return axis_; }
  bool circular() const { return circular_; }

 private:
  int64_t axis_;
  bool circular_;
};

// Reads mode ("linear" default, or "circular") and axis (default -2).
class TensorScatterFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// The factory's refusal text for this node's attributes, if any, so that a
// claimed node always compiles.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node);

}  // namespace tarnel_ep_cpu::kernels::tensor_scatter
