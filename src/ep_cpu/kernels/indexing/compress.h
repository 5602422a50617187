// Compress: the slices along an axis (or, without one, the elements of the
// flattened input) whose entry in a one-dimensional Bool condition is true.
// Condition entries beyond the axis extent are ignored and missing ones count
// as false; any non-zero byte is true. The host binding sizes the output from
// the same condition at every call; the kernel derives the shape again and
// requires the output to have exactly it. Elements move as opaque units.
// Serial; the kernel is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::compress {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class CompressKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit CompressKernel(std::optional<int64_t> axis) : axis_(axis) {}
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  std::optional<int64_t> axis_;
};

// Reads "axis" (absent: flatten); never fails.
class CompressFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::compress
