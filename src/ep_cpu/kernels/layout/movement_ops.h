// Squeeze and Flatten (ONNX, since 1): element copies into the output the
// host has shaped (also views of a dense input, inside a group). Size (since 1): the input's element count as one Int64.
// Trilu (since 14): the upper or lower triangle of the last two axes, shifted
// by the optional diagonal offset k, the rest zero.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::movement_ops {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// 1 or 2 inputs (the axes input is the shape strategy's).
// Inside a group, a dense input is squeezed as a view of its bytes; the
// `axes` attribute serves the forms before the axes input.
class SqueezeKernel final : public tarnel_ep_api::Kernel {
 public:
  SqueezeKernel() = default;
  explicit SqueezeKernel(std::optional<std::vector<int64_t>> axes) : axes_(std::move(axes)) {}
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  std::optional<std::vector<tarnel_ep_api::OutputView>> view_outputs(
      std::span<const TensorView> inputs, std::span<const tarnel_ep_api::TensorMetadata> metadata,
      size_t num_outputs) const override;
  bool may_produce_views() const override { return true; }

 private:
  std::optional<std::vector<int64_t>> axes_;
};

// Inside a group, a dense input is flattened as a view of its bytes at the
// node's axis (negative counts from the end).
class FlattenKernel final : public tarnel_ep_api::Kernel {
 public:
  FlattenKernel() = default;
  explicit FlattenKernel(int64_t axis) : axis_(axis) {}
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  std::optional<std::vector<tarnel_ep_api::OutputView>> view_outputs(
      std::span<const TensorView> inputs, std::span<const tarnel_ep_api::TensorMetadata> metadata,
      size_t num_outputs) const override;
  bool may_produce_views() const override { return true; }

 private:
  int64_t axis_ = 1;
};

// Reads only the input's dims; the output must be Int64.
class SizeKernel final : public tarnel_ep_api::Kernel {
 public:
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

class TriluKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit TriluKernel(bool upper) : upper_(upper) {}
  bool upper() const { return upper_; }
  // Input 0 of rank >= 2; optional input 1 an Int64 scalar k.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  bool upper_;
};

class SqueezeFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>> shapes) const override;
};
class FlattenFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>> shapes) const override;
};
class SizeFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>> shapes) const override;
};
// upper is true unless `upper` is an Int 0; never fails.
class TriluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>> shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::movement_ops
