// Pad (ONNX, one registration from since 1 serving every opset) and
// CenterCropPad (since 18): changing a tensor's extents by adding or removing
// elements at both ends of chosen axes. Pad takes its amounts from the `pads`
// input or attribute, its constant from the `constant_value` input, the
// `value` attribute or zero, and runs the constant, reflect, edge and wrap
// modes whatever the node's opset; negative amounts crop. CenterCropPad
// brings each chosen axis to a target extent symmetrically around the centre,
// extending with zeros. Both move element bytes, build the result in a buffer
// of their own (its size overflow-checked) and write it last.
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

namespace pad {

enum class PadMode : uint8_t { Constant = 0, Reflect = 1, Edge = 2, Wrap = 3 };
// "Constant", "Reflect", "Edge", "Wrap".
std::string_view pad_mode_name(PadMode mode);

// One element of `dtype` holding `value` (an f32 attribute widened): floats
// rounded to nearest even, integers truncated and saturated (NaN 0), Bool 1
// for any non-zero (NaN included), complex and 8-bit float types zero.
std::vector<uint8_t> scalar_bytes(tarnel_ir::DataType dtype, double value);

class PadKernel final : public tarnel_ep_api::Kernel {
 public:
  PadKernel(std::optional<std::vector<int64_t>> pads, std::optional<float> value, PadMode mode)
      : pads_(std::move(pads)), value_(value), mode_(mode) {}
  PadMode mode() const { return mode_; }
  // Inputs data, optional pads, constant_value, axes; writes output 0.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t input) const override { return input == 0; }

 private:
  std::optional<std::vector<int64_t>> pads_;
  std::optional<float> value_;
  PadMode mode_;
};

// Reads `mode` (one of "constant", "reflect", "edge", "wrap" exactly;
// constant when absent or not a string), `pads` (Ints) and `value` (Float).
class PadFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace pad

namespace center_crop_pad {

class CenterCropPadKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit CenterCropPadKernel(std::optional<std::vector<int64_t>> axes) : axes_(std::move(axes)) {}
  // Inputs data and target extents; output 0 must have the computed extents.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t input) const override { return input == 0; }

 private:
  std::optional<std::vector<int64_t>> axes_;
};

// Reads `axes` (Ints); never fails.
class CenterCropPadFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace center_crop_pad

namespace layout {

// Fills a dense output of `out_dims` from a dense source of `in_dims`: axis a
// of output coordinate o reads source coordinate maps[a][o], or takes `fill`
// when any axis maps to -1. Elements are `width` bytes.
void gather_mapped(std::span<const uint8_t> src, std::span<const uint64_t> in_dims, std::span<uint8_t> dst,
                   std::span<const uint64_t> out_dims, const std::vector<std::vector<int64_t>>& maps,
                   std::span<const uint8_t> fill, uint64_t width);

}  // namespace layout

}  // namespace tarnel_ep_cpu::kernels
