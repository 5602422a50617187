// Gather: slices of the data along one axis, picked by a list of indices
// (embedding lookups, token selection). Elements move as opaque units of the
// element size, so every fixed-width type is served.
//
// Axis 0 over dense data and a dense output takes the row-copy route: every
// index is checked first, then one block copy per index goes straight from the
// data to the output, with every size and offset product overflow-checked.
// Every other case gathers into a scratch buffer and writes it through the
// output's strides. Either way a failing call leaves the output untouched.
// Serial on the calling thread; the kernel is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::gather {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The position `index` names on an axis of `extent`: index itself in
// [0, extent), index + extent in [-extent, 0). Anything else fails with
// "Gather: index {index} out of range for axis dim {extent}".
Result<uint64_t> normalize_index(int64_t index, uint64_t extent);

// Product of `dims`, 1 when empty; an overflow fails with
// "Gather: {label} overflowed for shape [d0, d1, ...]".
Result<uint64_t> checked_product(std::span<const uint64_t> dims, std::string_view label);

class GatherKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit GatherKernel(int64_t axis) : axis_(axis) {}
  // Inputs: data, indices (Int64 or Int32). Output 0 holds the data's dims
  // before the axis, the index dims, then the data's dims after the axis; only
  // its element count is checked.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  int64_t axis() const { return axis_; }

 private:
  int64_t axis_;
};

// Reads "axis" (default 0); never fails.
class GatherFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::gather
