// GatherElements (one data element per index element along an axis; the
// output has the indices' shape) and GatherND (whole slices addressed by index
// tuples in the last indices axis, after a number of leading batch axes).
//
// Both move elements as opaque units of the element size, check every index
// while the result is assembled in a scratch buffer (in output order, so the
// first offending index is the one reported) and write the output last: a
// failing call leaves it untouched. Serial; the kernels are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::indexing {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class GatherElementsKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit GatherElementsKernel(int64_t axis) : axis_(axis) {}
  // Inputs: data, indices (Int64 or Int32) of the data's rank; no indices
  // extent off the axis may exceed the data's.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  int64_t axis_;
};

class GatherNDKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit GatherNDKernel(int64_t batch_dims) : batch_dims_(batch_dims) {}
  // Inputs: data, indices (Int64 or Int32) whose last extent is the tuple
  // length. Output: indices dims without the last, then the data dims from
  // batch_dims + tuple length on.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  int64_t batch_dims_;
};

// Reads "axis" (default 0); never fails.
class GatherElementsFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// Reads "batch_dims" (default 0); never fails.
class GatherNDFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::indexing
