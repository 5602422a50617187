// The operators that change a tensor's extents but not its elements:
// Reshape, Squeeze, Unsqueeze, Flatten (ONNX, since 1) and Identity. The host
// binding has already shaped the output from the shape, axes or axis operand,
// so the kernels copy the input's elements in row-major order into it and
// check only what a copy needs: counts, element types, ranks and sizes. An
// output declaring another element type than the input is refused rather than
// handed the input's bytes under another type. Reshape also describes its
// output as a re-shaped view of a contiguous input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// "{op}: output dtype {out} must match input dtype {in}" unless they agree.
Result<void> check_same_dtype(std::string_view op, tarnel_ir::DataType in, tarnel_ir::DataType out);

namespace reshape {

// The extents a Reshape shape operand asks for over a tensor of `total`
// elements (0 copies the input extent unless `allowzero`, one -1 is
// inferred), or nothing when it cannot be resolved without overflow.
std::optional<std::vector<uint64_t>> resolve_shape(std::span<const int64_t> shape, std::span<const uint64_t> input,
                                                   uint64_t total, bool allowzero);

class ReshapeKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit ReshapeKernel(bool allowzero) : allowzero_(allowzero) {}
  bool allowzero() const { return allowzero_; }
  // 1 or 2 inputs (the shape operand is not read), at least one output.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  std::optional<std::vector<tarnel_ep_api::OutputView>> view_outputs(
      std::span<const TensorView> inputs, std::span<const tarnel_ep_api::TensorMetadata> output_hints,
      size_t num_outputs) const override;
  bool may_produce_views() const override { return true; }
  bool supports_strided_input(size_t) const override { return true; }

 private:
  bool allowzero_;
};

// Reads `allowzero` (Int, non-zero means true); never fails.
class ReshapeFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace reshape

namespace unsqueeze {

class UnsqueezeKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit UnsqueezeKernel(std::optional<std::vector<int64_t>> axes) : axes_(std::move(axes)) {}
  // 1 or 2 inputs; the axes count (input 1, else the attribute) must account
  // for the output's extra rank. The axis values are the shape strategy's.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t input) const override { return input == 0; }

 private:
  std::optional<std::vector<int64_t>> axes_;
};

// Reads `axes` (Ints); never fails.
class UnsqueezeFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace unsqueeze

namespace identity {

// One contiguous move of the input's storage bytes; the only kernel of the
// family that also moves the packed 4-bit and 2-bit types. String tensors are
// refused: their payloads are not in the view's bytes.
class IdentityKernel final : public tarnel_ep_api::Kernel {
 public:
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
};

class IdentityFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace identity

}  // namespace tarnel_ep_cpu::kernels
