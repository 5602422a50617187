// Unique: the distinct elements of the input (or its distinct slices along an
// axis) with each one's first occurrence, every item's group and every group's
// size. The output shapes depend on the data, so the kernel sizes them: the
// host binding calls execute_kernel_sized and copies the returned outputs into
// host tensors; plain execute serves callers that shaped the outputs already.
//
// Items compare element by element in their own type: integers by value, Bool
// by its byte, floats numerically with -0 equal to +0, every NaN equal to
// every other and above all numbers. Y holds each group's first item bit for
// bit. Groups come in ascending order when sorted, else in order of first
// occurrence. Serial; the kernel is immutable; inputs must be in host memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::unique {

using tarnel_ep_api::KernelSizedOutput;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

// The grouping of one call; U = number of groups.
struct UniquePlan {
  std::optional<uint64_t> axis;          // normalised, none when flattened
  std::vector<uint64_t> first;           // first-occurrence item of each group, output order (U)
  std::vector<uint64_t> inverse;         // output position of each item's group (one per item)
  std::vector<uint64_t> counts;          // items per group, output order (U)
};

// Groups the items of a dense row-major input of `dims`. Fails only with
// "Unique: axis {adjusted} is out of range for rank {rank}".
Result<UniquePlan> unique_plan(std::span<const uint8_t> bytes, DataType dtype, std::span<const uint64_t> dims,
                               uint64_t width, std::optional<int64_t> axis, bool sorted);

class UniqueKernel final : public tarnel_ep_api::Kernel {
 public:
  UniqueKernel(std::optional<int64_t> axis, bool sorted) : axis_(axis), sorted_(sorted) {}

  // Input: X (13 types). Outputs Y, indices, inverse_indices, counts, for the
  // requested slots (Y required); one entry per slot.
  Result<std::vector<std::optional<KernelSizedOutput>>> compute_owned_outputs(
      std::span<const TensorView> inputs, const std::vector<bool>& requested) const;

  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool has_kernel_sized_outputs() const override { return true; }
  tarnel_ep_api::KernelSizedOutputPolicy kernel_sized_output_policy() const override {
    return tarnel_ep_api::KernelSizedOutputPolicy::HostOwned;
  }
  Result<std::vector<std::optional<KernelSizedOutput>>> execute_kernel_sized(
      std::span<const TensorView> inputs, const std::vector<bool>& requested_outputs) const override {
    return compute_owned_outputs(inputs, requested_outputs);
  }
  bool supports_strided_input(size_t input) const override { return input == 0; }

 private:
  std::optional<int64_t> axis_;
  bool sorted_;
};

// Reads "axis" (absent: flatten) and "sorted" (0 or 1, default 1); either of
// another kind, or another "sorted" value, fails.
class UniqueFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::unique
