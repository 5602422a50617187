// Concat (ONNX, since 1) and Split (since 1 and 18): joining tensors along
// one axis straight into the output the host has shaped, and cutting one
// tensor into pieces along an axis. Both move element bytes, so every
// fixed-width element type is served; every size and offset Concat computes
// is overflow-checked and named in the message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

namespace concat {

// Product of the extents: 0 at once when one is 0, else "Concat: WHAT: shape
// product overflow while computing {label}. ..." when it does not fit.
Result<uint64_t> shape_product(std::span<const uint64_t> extents, std::string_view label);

// The axis Concat joins along or Split cuts along, with rank added once to a
// negative one. A scalar has none ("{op}: WHAT: input 0 is scalar (shape []).
// WHY: a scalar has no axis to {verb}. HOW: provide {wanted}."), and an axis
// outside [-rank, rank) is refused naming `input` and its shape.
Result<size_t> cut_axis(std::string_view op, std::string_view verb, std::string_view wanted, std::string_view input,
                        int64_t axis, std::span<const uint64_t> dims);

class ConcatKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit ConcatKernel(int64_t axis) : axis_(axis) {}
  // At least one input; checks every input against input 0 and the output
  // before the first byte is written. Contiguous inputs move in slabs,
  // strided ones element by element.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  int64_t axis_;
};

// Reads `axis` (Int, default 0); never fails.
class ConcatFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace concat

namespace split {

// Sizes of an even split of `extent` into `parts`: equal when it divides,
// else parts - 1 chunks of extent / parts + 1 and a smaller last one.
Result<std::vector<int64_t>> even_split(uint64_t extent, uint64_t parts);

class SplitKernel final : public tarnel_ep_api::Kernel {
 public:
  SplitKernel(int64_t axis, std::optional<std::vector<int64_t>> split, std::optional<int64_t> num_outputs)
      : axis_(axis), split_(std::move(split)), num_outputs_(num_outputs) {}
  // Sizes from input 1, else the `split` attribute, else an even split over
  // the outputs (or `num_outputs`). Each output is checked when it is reached,
  // so the outputs before a bad one are already written.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t input) const override { return input == 0; }

 private:
  int64_t axis_;
  std::optional<std::vector<int64_t>> split_;
  std::optional<int64_t> num_outputs_;
};

// Reads `axis` (Int), `split` (Ints) and `num_outputs` (Int); never fails.
class SplitFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace split

}  // namespace tarnel_ep_cpu::kernels
